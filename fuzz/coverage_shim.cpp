// Coverage feedback for libFuzzer from g++'s instrumentation.
//
// g++ calls __sanitizer_cov_trace_pc at the start of every basic block, which libFuzzer no longer
// reads. Here each call becomes an edge (this block, hashed, with the one before it) counted in a
// table of 8-bit counters that libFuzzer is told about at start-up, with a stand-in table of
// program counters so it can report how many edges the run has reached ("cov"). This file must
// itself stay uninstrumented (the build compiles it without coverage or sanitizers) and must come
// before the libFuzzer archive on the link line, so its trace-pc wins over the archive's.

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kEdgeSlots = std::size_t{1} << 16;
constexpr std::uintptr_t kSlotMask = kEdgeSlots - 1;
// Spreads nearby return addresses over the whole table.
constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;
constexpr unsigned kHashShift = 48;

alignas(64) std::array<std::uint8_t, kEdgeSlots> edge_counters{};

// libFuzzer reads this table as (program counter, flags) pairs, one pair per counter.
struct PcEntry {
  std::uintptr_t pc;
  std::uintptr_t flags;
};
std::array<PcEntry, kEdgeSlots> pc_table{};

thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" {

void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block =
      static_cast<std::uintptr_t>((here * kHashMultiplier) >> kHashShift) & kSlotMask;
  ++edge_counters[(block ^ previous_block) & kSlotMask];
  // Shifted, so A then B and B then A are different edges, and a block looping on itself is not 0.
  previous_block = block >> 1;
}

// g++ also traces floating-point comparisons; libFuzzer has no use for them.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {

struct RegisterCounters {
  __attribute__((no_sanitize_coverage)) RegisterCounters() {
    for (std::size_t i = 0; i < kEdgeSlots; ++i) pc_table[i] = PcEntry{i + 1, 0};
    __sanitizer_cov_8bit_counters_init(edge_counters.data(), edge_counters.data() + edge_counters.size());
    const auto* pcs = reinterpret_cast<const std::uintptr_t*>(pc_table.data());
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * pc_table.size());
  }
};
const RegisterCounters register_counters;

}  // namespace
