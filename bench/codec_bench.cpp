// The codecs on their own: the frame check, frame encoding and decoding, segmentation and
// reassembly, and parsing a response into points, for the response of the default database and
// one of 1000 points per type. Building a response and a detection pass are in outstation_bench.
//
//   codec_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <span>
#include <vector>

#include "dnp3/application.hpp"
#include "dnp3/datalink.hpp"
#include "dnp3/ieee1815_link.hpp"
#include "dnp3/objects.hpp"
#include "dnp3/profile_dialect.hpp"
#include "dnp3/server.hpp"
#include "dnp3/transport.hpp"

namespace {

constexpr std::uint16_t kMaster = 1;
constexpr std::uint16_t kOutstation = 10;

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> octets(size);
  std::uint32_t x = 0x12345678;
  for (auto& octet : octets) {
    x = x * 1664525 + 1013904223;
    octet = static_cast<std::uint8_t>(x >> 24);
  }
  return octets;
}

void set_bytes(benchmark::State& bench, std::size_t per_iteration) {
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * per_iteration));
}

// The check as frames use it: one 16-octet block at a time.
void BM_Crc16Blocks(benchmark::State& bench) {
  const auto octets = pattern(64 * 1024);
  for (auto _ : bench) {
    std::uint16_t sum = 0;
    for (std::size_t p = 0; p < octets.size(); p += dnp3::kCheckBlockSize) {
      sum ^= dnp3::crc16(std::span(octets).subspan(p, dnp3::kCheckBlockSize));
    }
    benchmark::DoNotOptimize(sum);
  }
  set_bytes(bench, octets.size());
}
BENCHMARK(BM_Crc16Blocks);

// The check over one long run of octets.
void BM_Crc16Long(benchmark::State& bench) {
  const auto octets = pattern(64 * 1024);
  for (auto _ : bench) benchmark::DoNotOptimize(dnp3::crc16(octets));
  set_bytes(bench, octets.size());
}
BENCHMARK(BM_Crc16Long);

dnp3::Dnp3Frame frame_with(std::size_t data_size) {
  return dnp3::Dnp3Frame{pattern(data_size), kMaster, kOutstation, true, true, true, 3};
}

// Full frames (250 data octets, 292 on the wire) and the 2-octet frame of a link status.
void BM_FrameEncode(benchmark::State& bench) {
  const auto frame = frame_with(static_cast<std::size_t>(bench.range(0)));
  std::vector<std::uint8_t> out;
  for (auto _ : bench) {
    out.clear();
    dnp3::encode_into(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(bench, out.size());
}
BENCHMARK(BM_FrameEncode)->Arg(250)->Arg(2);

void BM_FrameDecode(benchmark::State& bench) {
  const auto wire = dnp3::encode(frame_with(static_cast<std::size_t>(bench.range(0))));
  for (auto _ : bench) {
    auto frame = dnp3::decode(wire);
    benchmark::DoNotOptimize(frame);
  }
  set_bytes(bench, wire.size());
}
BENCHMARK(BM_FrameDecode)->Arg(250)->Arg(2);

// Into one frame kept across calls, as a connection's reader does.
void BM_FrameDecodeInto(benchmark::State& bench) {
  const auto wire = dnp3::encode(frame_with(static_cast<std::size_t>(bench.range(0))));
  dnp3::Dnp3Frame frame;
  for (auto _ : bench) {
    auto decoded = dnp3::decode_into(wire, frame);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(frame.data.data());
  }
  set_bytes(bench, wire.size());
}
BENCHMARK(BM_FrameDecodeInto)->Arg(250)->Arg(2);

// A response of `points` points per type, as the outstation builds it.
std::vector<std::uint8_t> response_of(std::size_t binary, std::size_t analog, std::size_t counters) {
  dnp3::OutstationState state(binary, analog, counters);
  for (std::size_t i = 0; i < binary; ++i) state.binary_inputs[i] = i % 3 == 0;
  for (std::size_t i = 0; i < analog; ++i) state.analog_inputs[i] = static_cast<double>(i) * 0.25;
  for (std::size_t i = 0; i < counters; ++i) state.counters[i] = static_cast<double>(i * 7);
  return dnp3::build_read_response(state, 0);
}

std::vector<std::uint8_t> response_by_arg(const benchmark::State& bench) {
  // 0: the default database (10 binary, 10 analog, 4 counters); otherwise n of each.
  const auto n = static_cast<std::size_t>(bench.range(0));
  return n == 0 ? response_of(10, 10, 4) : response_of(n, n, n);
}

void BM_SegmentAsdu(benchmark::State& bench) {
  const auto fragment = response_by_arg(bench);
  for (auto _ : bench) {
    auto segments = dnp3::segment_asdu(fragment);
    benchmark::DoNotOptimize(segments.data());
  }
  set_bytes(bench, fragment.size());
}
BENCHMARK(BM_SegmentAsdu)->Arg(0)->Arg(1000);

// The frames' data (transport header octet and segment) of one fragment, as a receiver sees them.
std::vector<std::vector<std::uint8_t>> frame_data_of(std::span<const std::uint8_t> fragment) {
  std::vector<std::vector<std::uint8_t>> all;
  for (const auto& segment : dnp3::segment_asdu(fragment)) {
    std::vector<std::uint8_t> data{dnp3::transport_header_octet(segment)};
    data.insert(data.end(), segment.data.begin(), segment.data.end());
    all.push_back(std::move(data));
  }
  return all;
}

// Reading each frame's segment and collecting the fragment, as the master does for a response.
void BM_Reassemble(benchmark::State& bench) {
  const auto fragment = response_by_arg(bench);
  const auto frames = frame_data_of(fragment);
  dnp3::TransportReassembler reassembler;
  for (auto _ : bench) {
    for (const auto& data : frames) {
      auto done = reassembler.process(*dnp3::read_transport_segment(data));
      benchmark::DoNotOptimize(done);
    }
  }
  set_bytes(bench, fragment.size());
}
BENCHMARK(BM_Reassemble)->Arg(0)->Arg(1000);

// The same through views: no copy of a segment, the fragment seen in the reassembler's buffer.
void BM_ReassembleViews(benchmark::State& bench) {
  const auto fragment = response_by_arg(bench);
  const auto frames = frame_data_of(fragment);
  dnp3::TransportReassembler reassembler;
  for (auto _ : bench) {
    for (const auto& data : frames) {
      auto done = reassembler.process(*dnp3::view_transport_segment(data));
      benchmark::DoNotOptimize(done);
    }
  }
  set_bytes(bench, fragment.size());
}
BENCHMARK(BM_ReassembleViews)->Arg(0)->Arg(1000);

// The master's work on a complete response: its object headers, then every object's points.
void BM_ParseResponse(benchmark::State& bench) {
  const auto fragment = response_by_arg(bench);
  std::size_t points = 0;
  for (auto _ : bench) {
    points = 0;
    const auto response = dnp3::parse_response_asdu(fragment);
    for (const auto& object : response->objects) {
      const auto decoded = dnp3::parse_objects(object.group, object.variation, object.start, object.count,
                                               object.prefix_size, object.data);
      points += decoded.size();
      benchmark::DoNotOptimize(decoded.data());
    }
  }
  bench.counters["points"] = static_cast<double>(points);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * points));
  set_bytes(bench, fragment.size());
}
BENCHMARK(BM_ParseResponse)->Arg(0)->Arg(1000);

// The same into one list of points kept across responses.
void BM_ParseResponseInto(benchmark::State& bench) {
  const auto fragment = response_by_arg(bench);
  std::vector<dnp3::Dnp3PointValue> points;
  for (auto _ : bench) {
    points.clear();
    const auto response = dnp3::parse_response_asdu(fragment);
    for (const auto& object : response->objects) {
      dnp3::parse_objects_into(object.group, object.variation, object.start, object.count, object.prefix_size,
                               object.data, points);
    }
    benchmark::DoNotOptimize(points.data());
  }
  bench.counters["points"] = static_cast<double>(points.size());
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * points.size()));
  set_bytes(bench, fragment.size());
}
BENCHMARK(BM_ParseResponseInto)->Arg(0)->Arg(1000);

// The master's own way through a response: every kept point handed to a visitor as it is decoded
// (the master files it in its point map), with no list of points in between.
void BM_ParseResponseFiled(benchmark::State& bench) {
  const auto fragment = response_by_arg(bench);
  const dnp3::WireProfile& profile = dnp3::dialect_profile();
  dnp3::AppResponse response;
  std::vector<dnp3::DecodedPoint> scratch;
  std::size_t points = 0;
  for (auto _ : bench) {
    points = 0;
    double sum = 0;
    if (!profile.parse_response_into(fragment, response)) bench.SkipWithError("response not read");
    for (const auto& object : response.objects) {
      dnp3::for_each_filed_point(object, false, std::nullopt, scratch,
                                 [&](const dnp3::Dnp3PointValue& point) {
                                   sum += point.value;
                                   ++points;
                                 });
    }
    benchmark::DoNotOptimize(sum);
  }
  bench.counters["points"] = static_cast<double>(points);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * points));
  set_bytes(bench, fragment.size());
}
BENCHMARK(BM_ParseResponseFiled)->Arg(0)->Arg(1000);

// The standard profile's check (CRC-16/DNP), per 16-octet block: the plain table form against the
// sliced one the frames use.
template <std::uint16_t (*Check)(std::span<const std::uint8_t>)>
void BM_Ieee1815Crc16Blocks(benchmark::State& bench) {
  const auto octets = pattern(64 * 1024);
  for (auto _ : bench) {
    std::uint16_t sum = 0;
    for (std::size_t p = 0; p < octets.size(); p += dnp3::ieee1815::kDataBlockSize) {
      sum ^= Check(std::span(octets).subspan(p, dnp3::ieee1815::kDataBlockSize));
    }
    benchmark::DoNotOptimize(sum);
  }
  set_bytes(bench, octets.size());
}
BENCHMARK(BM_Ieee1815Crc16Blocks<dnp3::ieee1815::crc16_dnp_bytewise>)
    ->Name("BM_Ieee1815Crc16Blocks/bytewise");
BENCHMARK(BM_Ieee1815Crc16Blocks<dnp3::ieee1815::crc16_dnp_sliced>)->Name("BM_Ieee1815Crc16Blocks/sliced");

// Full standard frames (250 data octets, 292 on the wire) and a link-service frame.
void BM_Ieee1815FrameEncode(benchmark::State& bench) {
  const auto frame = dnp3::ieee1815::user_data_frame(true, kOutstation, kMaster,
                                                     pattern(static_cast<std::size_t>(bench.range(0))));
  std::vector<std::uint8_t> out;
  for (auto _ : bench) {
    out.clear();
    dnp3::ieee1815::encode_frame_into(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(bench, out.size());
}
BENCHMARK(BM_Ieee1815FrameEncode)->Arg(250)->Arg(0);

void BM_Ieee1815FrameDecodeInto(benchmark::State& bench) {
  const auto wire = dnp3::ieee1815::encode_frame(dnp3::ieee1815::user_data_frame(
      true, kOutstation, kMaster, pattern(static_cast<std::size_t>(bench.range(0)))));
  dnp3::ieee1815::LinkFrame frame;
  for (auto _ : bench) {
    auto decoded = dnp3::ieee1815::decode_frame_into(wire, frame);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(frame.data.data());
  }
  set_bytes(bench, wire.size());
}
BENCHMARK(BM_Ieee1815FrameDecodeInto)->Arg(250)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
