/*
 * Parses JSON text into trees, turns trees into typed records and back, and writes trees or plain
 * number lists as text. parse_json leaves a marker entry in an object that repeats a key, and
 * read_object later refuses the record if that key is one of its fields. A Schema table lists a
 * record's fields in declared order and drives the object form, the positional array form and
 * writing alike. read_as and write_as choose by C++ type and fall back to the record functions, so
 * records can nest in optionals and lists. Reading failures travel up as message text in
 * std::expected, and the first one met ends the read.
 */
#include "app/records.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dnp3/wire_profile.hpp"

namespace app {

using dnp3::Dnp3Config;
using dnp3::Dnp3Point;
using dnp3::Dnp3Value;
using dnp3::OutstationConfig;
using dnp3::OutstationEvent;
using dnp3::OutstationLogEntry;
using dnp3::SimDnp3PointDef;
using dnp3::SimDnp3Profile;

namespace {

// ---- Messages ----------------------------------------------------------------------------------
//
// Every text a reader can produce. They name the offending value and what was expected in its place.

std::string dump_text(const Json& json) {
  // Indent -1 keeps the text on one line. The replace handler also matters for messages: a quoted
  // value with ill-formed UTF-8 would make the default handler throw while an error is being
  // reported.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How an offending value is named in a message: its kind, and the value itself where it is short.
std::string describe(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", json.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", dump_text(json));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump_text(json));
    case Json::value_t::string:
      // The dump keeps the quotes and escapes, so an empty string or a line break still shows in
      // the message.
      return fmt::format("string {}", dump_text(json));
    case Json::value_t::array:
      // Containers are named by kind alone, which keeps a large document out of the message.
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the string "x" where a u8 belongs, this gives: invalid type: string "x", expected u8.
std::string invalid_type(const Json& json, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(json), expected);
}

// N is the signed 64-bit type for negative numbers and the unsigned one for numbers that are too
// large, so both are printed exactly as given.
template <class N>
std::string invalid_value(N integer, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", integer, expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// The count covers defaulted fields too: three elements for a Dnp3Point give "invalid length 3,
// expected struct Dnp3Point with 5 elements", though four would do.
std::string too_few_elements(std::size_t given, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", given, record, fields);
}

std::string too_many_elements(std::size_t given) {
  return fmt::format("invalid length {}, expected fewer elements in array", given);
}

// ---- Scalars -----------------------------------------------------------------------------------

// Only JSON integers count: 2.0 is a float even though it has an integer value.
template <class U>
std::expected<U, std::string> read_unsigned(const Json& json, std::string_view expected) {
  std::uint64_t magnitude = 0;
  // This test has to come first, because is_number_integer also accepts unsigned values, and one
  // above the signed 64-bit maximum would turn negative in the branch below.
  if (json.is_number_unsigned()) {
    magnitude = json.get<std::uint64_t>();
  } else if (json.is_number_integer()) {
    const auto signed_value = json.get<std::int64_t>();
    // The sign is checked before the cast; -1 would otherwise become 18446744073709551615 and pass
    // as a u64.
    if (signed_value < 0) return std::unexpected(invalid_value(signed_value, expected));
    magnitude = static_cast<std::uint64_t>(signed_value);
  } else {
    // Integer literals too large for 64 bits also end here, since the parser delivers them as
    // floats.
    return std::unexpected(invalid_type(json, expected));
  }
  // For a u8, 255 passes and 256 is refused with "invalid value: integer `256`, expected u8". For
  // a u64 the test cannot fail.
  if (magnitude > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(magnitude, expected));
  return static_cast<U>(magnitude);
}

}  // namespace

std::expected<std::uint8_t, std::string> read_u8(const Json& json) {
  return read_unsigned<std::uint8_t>(json, "u8");
}
std::expected<std::uint16_t, std::string> read_u16(const Json& json) {
  return read_unsigned<std::uint16_t>(json, "u16");
}
std::expected<std::uint32_t, std::string> read_u32(const Json& json) {
  return read_unsigned<std::uint32_t>(json, "u32");
}
std::expected<std::uint64_t, std::string> read_u64(const Json& json) {
  return read_unsigned<std::uint64_t>(json, "u64");
}

std::expected<double, std::string> read_f64(const Json& json) {
  // Integers are accepted here, so 5 reads as 5.0; beyond 2^53 an integer may be rounded to the
  // nearest double.
  if (!json.is_number()) return std::unexpected(invalid_type(json, "f64"));
  return json.get<double>();
}

std::expected<bool, std::string> read_bool(const Json& json) {
  // The numbers 0 and 1 do not stand in for false and true.
  if (!json.is_boolean()) return std::unexpected(invalid_type(json, "a boolean"));
  return json.get<bool>();
}

std::expected<std::string, std::string> read_string(const Json& json) {
  if (!json.is_string()) return std::unexpected(invalid_type(json, "a string"));
  return json.get<std::string>();
}

// ---- Parsing -----------------------------------------------------------------------------------

namespace {

// Builds the document from the parser's events. It differs from the stock builder in two ways: a
// repeated key is recorded instead of silently collapsed, and nesting is bounded, so a hostile
// document cannot exhaust the stack of whoever later copies or compares it.
class StrictDomBuilder {
 public:
  // The handlers answer whether parsing may go on: false makes sax_parse stop and return false,
  // with the reason kept in error_.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  // Only the double is kept, not its spelling, so 1.10 is later written as 1.1.
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  // JSON text has no binary values; the handler exists because the parser's interface demands it.
  bool binary(Json::binary_t& /*value*/) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_array() { return close(); }

  // Points slot_ at the place for the value that follows. For {"a":1,"b":2,"a":3}, a takes
  // position 0 and b position 1; the second a adds the marker at position 2 with "a" in its list,
  // and the 3 then overwrites the 1 at position 0. The parser sends keys only inside an object, so
  // there is an open frame.
  bool key(Json::string_t& key) {
    Frame& frame = frames_.back();
    // The map gets its own copy of the key, so the key is still whole when it is moved into the
    // member list. The position is the list's size before the append, which is the index the new
    // entry will have.
    auto [entry, inserted] = frame.keys.try_emplace(key, KeySeen{members(frame).size(), false});
    if (inserted) {
      members(frame).emplace_back(std::move(key), Json());
    } else if (!entry->second.repeated) {
      // From the third occurrence on nothing more is noted, so a key stands once in the marker's
      // list however often it is repeated.
      entry->second.repeated = true;
      note_repeated(frame, key);
    }
    // Taken last: noting a repetition may have grown the member list.
    slot_ = &members(frame)[entry->second.position].second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& error) {
    return fail(error.what());
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // A position is kept rather than a pointer, because the member list may move its entries when it
  // grows.
  struct KeySeen {
    std::size_t position;
    bool repeated;
  };
  // One open object or array. Members go straight into the ordered list, with a hash of the keys
  // beside it, so a large object is not read in quadratic time.
  struct Frame {
    Json* value;
    // Filled for objects only; an array's frame leaves it empty.
    std::unordered_map<std::string, KeySeen> keys;
    // Empty until the object's first repeated key.
    std::optional<std::size_t> marker_position;
  };

  // The object's entries as the plain list they are stored in, appended to without a key search.
  static Json::object_t::Container& members(Frame& frame) { return frame.value->get_ref<Json::object_t&>(); }

  // Adds the marker entry on the first repetition only, so an object without repeated keys has no
  // extra entry.
  void note_repeated(Frame& frame, const std::string& key) {
    if (!frame.marker_position) {
      frame.marker_position = members(frame).size();
      members(frame).emplace_back(kDuplicateKeyMarker, Json::array());
    }
    // The marker is found by its position, as ordinary members may have been appended after it.
    members(frame)[*frame.marker_position].second.push_back(key);
  }

  // Places a finished value where the document expects the next one and returns it.
  Json* place(Json&& value) {
    // With no container open, the value is the document itself.
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *frames_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    // Checked before the container is placed. frames_ holds the containers around this one, so
    // with a limit of 2, [[1]] would pass and a third opening bracket would fail; scalars add no
    // depth.
    if (frames_.size() >= kMaxJsonDepth)
      return fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
    // The container stays where it was placed: its parent receives nothing more until it is closed.
    frames_.push_back(Frame{place(std::move(container)), {}, std::nullopt});
    return true;
  }

  bool close() {
    // The frame only points at the container, so dropping it frees the key map and leaves the
    // value in its parent.
    frames_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Json root_;
  // The open containers, outermost first; the last one receives the next key or value.
  std::vector<Frame> frames_;
  // Where the current key's value goes. Keys of a nested object overwrite it, which is fine
  // because the parser sends a new key before the next member of the outer object.
  Json* slot_ = nullptr;
  std::string error_;
};

// Returns a pointer into the object, valid only while the object lives unchanged, or null when
// nothing was repeated or the value is no object.
const Json* repeated_keys(const Json& object) {
  if (!object.is_object()) return nullptr;
  const auto marker = object.find(kDuplicateKeyMarker);
  if (marker == object.end() || !marker->is_array()) return nullptr;
  return &*marker;
}

bool contains_key(const Json* keys, std::string_view key) {
  if (keys == nullptr) return false;
  for (const Json& repeated : *keys) {
    if (repeated.is_string() && repeated.get_ref<const std::string&>() == key) return true;
  }
  return false;
}

}  // namespace

// A repeated key does not fail the parse; the marker leaves that decision to whoever reads the
// object. Text left over after the document is an error.
std::expected<Json, std::string> parse_json(std::string_view text) {
  StrictDomBuilder builder;
  if (!Json::sax_parse(text, &builder)) return std::unexpected(builder.error());
  // The builder is about to go, so its tree is moved out rather than copied.
  return std::move(builder.root());
}

// Gives the key whose repetition came first in the text: for {"a":1,"b":2,"b":3,"a":4} that is b.
std::optional<std::string> duplicate_key(const Json& object) {
  const Json* keys = repeated_keys(object);
  if (keys == nullptr || keys->empty() || !keys->front().is_string()) return std::nullopt;
  return keys->front().get<std::string>();
}

bool is_duplicate_key(const Json& object, std::string_view key) {
  return contains_key(repeated_keys(object), key);
}

// ---- Records -----------------------------------------------------------------------------------

namespace {

// A required field that is absent fails the read; a defaulted one keeps the value that the
// record's own initialisation gave it.
enum class Presence { kRequired, kDefaulted };

// Plain function pointers hide the member's type, so fields of different types share one Field<R>
// and fit in a constexpr array.
template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  std::expected<void, std::string> (*read)(const Json& json, R& record);
  Json (*write)(const R& record);
};

// Each record's fields in declared order: the order of the array form and of writing.
template <class T>
struct Schema;

// Declared ahead because the field readers and writers below use them, while they in turn reach
// the field tables through nested records.
template <class V>
std::expected<V, std::string> read_as(const Json& json);
template <class V>
Json write_as(const V& value);

// Splits a pointer-to-member type into its record and value types, so a table entry need only name
// the member.
template <class>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

// The member is a template argument, not a function argument: the lambdas then capture nothing and
// can convert to the function pointers in Field.
template <auto Member>
constexpr auto field(std::string_view key, Presence presence) {
  using R = typename MemberOf<decltype(Member)>::Record;
  using V = typename MemberOf<decltype(Member)>::Value;
  return Field<R>{key, presence,
                  [](const Json& json, R& record) -> std::expected<void, std::string> {
                    auto value = read_as<V>(json);
                    if (!value) return std::unexpected(std::move(value.error()));
                    // Assigned only after a successful read, so a failed one leaves the member
                    // untouched.
                    record.*Member = std::move(*value);
                    return {};
                  },
                  [](const R& record) { return write_as<V>(record.*Member); }};
}

constexpr auto kRequired = Presence::kRequired;
constexpr auto kDefaulted = Presence::kDefaulted;

// "`tavrin` or `ieee1815`": every name a connection may choose its wire profile by.
std::string wire_profile_choices() {
  std::string text;
  const auto names = dnp3::wire_profile_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names come out as "`a`, `b` or `c`": the comma goes before the second and " or "
    // before the last.
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

// A string field that names a wire profile; any other name is refused with the names it may take.
template <auto Member>
constexpr auto profile_field(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::Record;
  // The check runs only on a name that is given. An absent one keeps the record's default, which
  // is not checked here.
  return Field<R>{key, kDefaulted,
                  [](const Json& json, R& record) -> std::expected<void, std::string> {
                    auto name = read_string(json);
                    if (!name) return std::unexpected(std::move(name.error()));
                    const auto names = dnp3::wire_profile_names();
                    if (std::ranges::find(names, *name) == names.end()) {
                      return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(json),
                                                         wire_profile_choices()));
                    }
                    record.*Member = std::move(*name);
                    return {};
                  },
                  [](const R& record) { return Json(record.*Member); }};
}

// A deadband: a number of 0 or more.
template <auto Member>
constexpr auto deadband_field(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::Record;
  return Field<R>{key, kDefaulted,
                  [](const Json& json, R& record) -> std::expected<void, std::string> {
                    auto value = read_as<double>(json);
                    if (!value) return std::unexpected(std::move(value.error()));
                    // The finiteness test is needed beside the comparison, since NaN < 0.0 is
                    // false and positive infinity is not below zero.
                    if (!std::isfinite(*value) || *value < 0.0) {
                      return std::unexpected(
                          fmt::format("invalid value: {}, expected a number of 0 or more", describe(json)));
                    }
                    record.*Member = *value;
                    return {};
                  },
                  [](const R& record) { return Json(record.*Member); }};
}

// The order is part of the format: a two-element array sets id and host and leaves the other five
// at their defaults. Inserting a field anywhere but at the end shifts the meaning of existing
// arrays.
template <>
struct Schema<Dnp3Config> {
  static constexpr std::string_view kName = "Dnp3Config";
  static constexpr std::array kFields{
      field<&Dnp3Config::id>("id", kRequired),
      field<&Dnp3Config::host>("host", kRequired),
      field<&Dnp3Config::port>("port", kDefaulted),
      field<&Dnp3Config::master_address>("master_address", kDefaulted),
      field<&Dnp3Config::outstation_address>("outstation_address", kDefaulted),
      field<&Dnp3Config::poll_interval_ms>("poll_interval_ms", kDefaulted),
      profile_field<&Dnp3Config::profile>("profile"),
  };
};

template <>
struct Schema<Dnp3Point> {
  static constexpr std::string_view kName = "Dnp3Point";
  static constexpr std::array kFields{
      field<&Dnp3Point::name>("name", kRequired),           field<&Dnp3Point::group>("group", kRequired),
      field<&Dnp3Point::variation>("variation", kRequired), field<&Dnp3Point::index>("index", kRequired),
      field<&Dnp3Point::scale>("scale", kDefaulted),
  };
};

// flags and time_ms are not in the table, so reading skips those keys as unknown and leaves the
// members as initialised; the Dnp3Value overload of to_json adds them by hand.
template <>
struct Schema<Dnp3Value> {
  static constexpr std::string_view kName = "Dnp3Value";
  static constexpr std::array kFields{
      field<&Dnp3Value::point>("point", kRequired),
      field<&Dnp3Value::value>("value", kRequired),
  };
};

// Nothing is required, so both {} and [] read as a configuration made of defaults.
template <>
struct Schema<OutstationConfig> {
  static constexpr std::string_view kName = "OutstationConfig";
  static constexpr std::array kFields{
      field<&OutstationConfig::port>("port", kDefaulted),
      field<&OutstationConfig::bind_addr>("bind_addr", kDefaulted),
      field<&OutstationConfig::master_address>("master_address", kDefaulted),
      field<&OutstationConfig::outstation_address>("outstation_address", kDefaulted),
      field<&OutstationConfig::analog_count>("analog_count", kDefaulted),
      field<&OutstationConfig::binary_count>("binary_count", kDefaulted),
      field<&OutstationConfig::counter_count>("counter_count", kDefaulted),
      profile_field<&OutstationConfig::profile>("profile"),
      deadband_field<&OutstationConfig::analog_deadband>("analog_deadband"),
      deadband_field<&OutstationConfig::counter_deadband>("counter_deadband"),
      field<&OutstationConfig::idle_timeout_s>("idle_timeout_s", kDefaulted),
  };
};

// The JSON key is "class"; the member carries an underscore because class is a C++ keyword.
// Presence affects reading only, and read_record is not instantiated for this type below.
template <>
struct Schema<OutstationEvent> {
  static constexpr std::string_view kName = "OutstationEvent";
  static constexpr std::array kFields{
      field<&OutstationEvent::class_>("class", kRequired),
      field<&OutstationEvent::group>("group", kRequired),
      field<&OutstationEvent::index>("index", kRequired),
      field<&OutstationEvent::value>("value", kRequired),
      field<&OutstationEvent::timestamp>("timestamp", kRequired),
      field<&OutstationEvent::sequence>("sequence", kRequired),
  };
};

template <>
struct Schema<OutstationLogEntry> {
  static constexpr std::string_view kName = "OutstationLogEntry";
  static constexpr std::array kFields{
      field<&OutstationLogEntry::timestamp>("timestamp", kRequired),
      field<&OutstationLogEntry::function_code>("function_code", kRequired),
      field<&OutstationLogEntry::message>("message", kRequired),
  };
};

// Two JSON keys differ from their members: periodMs and isBool. Renaming a member is harmless to
// the format, but changing a key string breaks stored profiles.
template <>
struct Schema<SimDnp3PointDef> {
  static constexpr std::string_view kName = "SimDnp3PointDef";
  static constexpr std::array kFields{
      field<&SimDnp3PointDef::key>("key", kRequired),
      field<&SimDnp3PointDef::label>("label", kRequired),
      field<&SimDnp3PointDef::group>("group", kRequired),
      field<&SimDnp3PointDef::variation>("variation", kRequired),
      field<&SimDnp3PointDef::index>("index", kRequired),
      field<&SimDnp3PointDef::base>("base", kRequired),
      field<&SimDnp3PointDef::variance>("variance", kRequired),
      field<&SimDnp3PointDef::noise>("noise", kRequired),
      field<&SimDnp3PointDef::period_ms>("periodMs", kRequired),
      field<&SimDnp3PointDef::min>("min", kDefaulted),
      field<&SimDnp3PointDef::max>("max", kDefaulted),
      field<&SimDnp3PointDef::decimals>("decimals", kDefaulted),
      field<&SimDnp3PointDef::unit>("unit", kDefaulted),
      field<&SimDnp3PointDef::is_bool>("isBool", kDefaulted),
  };
};

// An otherwise valid object without a description is refused with "missing field `description`".
template <>
struct Schema<SimDnp3Profile> {
  static constexpr std::string_view kName = "SimDnp3Profile";
  static constexpr std::array kFields{
      field<&SimDnp3Profile::id>("id", kRequired),
      field<&SimDnp3Profile::name>("name", kRequired),
      field<&SimDnp3Profile::description>("description", kRequired),
      field<&SimDnp3Profile::points>("points", kRequired),
  };
};

template <class T>
std::expected<T, std::string> read_object(const Json& json) {
  constexpr auto& fields = Schema<T>::kFields;
  const Json* repeated = repeated_keys(json);
  // Value-initialised, so omitted fields already hold their defaults.
  T record{};
  std::array<bool, fields.size()> given{};
  // Entries in the order they came, so the first offending entry is the one reported.
  for (auto entry = json.begin(); entry != json.end(); ++entry) {
    const std::string& key = entry.key();
    const auto known = std::ranges::find(fields, std::string_view{key}, &Field<T>::key);
    // Unknown keys are skipped, and the marker entry passes the same way. This comes before the
    // repetition check, so repeating an unknown key is no error.
    if (known == fields.end()) continue;
    if (contains_key(repeated, key)) return std::unexpected(duplicate_field(key));
    if (auto read = known->read(*entry, record); !read) return std::unexpected(std::move(read.error()));
    given[static_cast<std::size_t>(known - fields.begin())] = true;
  }
  // Runs after the entries, so a bad value is reported ahead of a missing field; among missing
  // fields, the first in declared order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!given[i] && fields[i].presence == kRequired) return std::unexpected(missing_field(fields[i].key));
  }
  return record;
}

// Matches elements to fields by position. For a Dnp3Point, four elements leave scale at its
// default, and three fail at index.
template <class T>
std::expected<T, std::string> read_array(const Json& json) {
  constexpr auto& fields = Schema<T>::kFields;
  T record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < json.size()) {
      // A null element is not an omitted one: it goes to the field's reader, which refuses it
      // unless the member is optional.
      if (auto read = fields[i].read(json[i], record); !read) return std::unexpected(std::move(read.error()));
    } else if (fields[i].presence == kRequired) {
      return std::unexpected(too_few_elements(json.size(), Schema<T>::kName, fields.size()));
    }
  }
  // Checked last, so a bad element is reported before the surplus.
  if (json.size() > fields.size()) return std::unexpected(too_many_elements(json.size()));
  return record;
}

// Defaulted fields are written too, whatever they hold, in the order of the table.
template <class T>
Json write_record(const T& record) {
  Json object = Json::object();
  for (const auto& field : Schema<T>::kFields) object[std::string{field.key}] = field.write(record);
  return object;
}

template <class>
constexpr bool kIsOptional = false;
template <class V>
constexpr bool kIsOptional<std::optional<V>> = true;
template <class>
constexpr bool kIsVector = false;
template <class V>
constexpr bool kIsVector<std::vector<V>> = true;

// Types are matched exactly. A member of another type, such as int, falls through to the record
// branch and fails to compile for want of a Schema.
template <class V>
std::expected<V, std::string> read_as(const Json& json) {
  if constexpr (std::is_same_v<V, std::uint8_t>) {
    return read_u8(json);
  } else if constexpr (std::is_same_v<V, std::uint16_t>) {
    return read_u16(json);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return read_u32(json);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return read_u64(json);
  } else if constexpr (std::is_same_v<V, double>) {
    return read_f64(json);
  } else if constexpr (std::is_same_v<V, bool>) {
    return read_bool(json);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return read_string(json);
  } else if constexpr (kIsOptional<V>) {
    // An explicit null reads as an empty optional.
    if (json.is_null()) return V{};
    auto value = read_as<typename V::value_type>(json);
    if (!value) return std::unexpected(std::move(value.error()));
    return V{std::move(*value)};
  } else if constexpr (kIsVector<V>) {
    if (!json.is_array()) return std::unexpected(invalid_type(json, "a sequence"));
    V list;
    list.reserve(json.size());
    for (const Json& element : json) {
      auto item = read_as<typename V::value_type>(element);
      // One bad element fails the whole list, and the message does not say which position it held.
      if (!item) return std::unexpected(std::move(item.error()));
      list.push_back(std::move(*item));
    }
    return list;
  } else {
    return read_record<V>(json);
  }
}

template <class V>
Json write_as(const V& value) {
  // Doubles go through float_json, so NaN and infinities become null. Such a null does not read
  // back into a plain double, because read_f64 accepts only numbers.
  if constexpr (std::is_same_v<V, double>) {
    return float_json(value);
  } else if constexpr (std::is_integral_v<V> || std::is_same_v<V, std::string>) {
    return Json(value);
  } else if constexpr (kIsOptional<V>) {
    // An empty optional and one holding NaN both come out as null, so a reader of the JSON cannot
    // tell them apart.
    return value ? write_as(*value) : Json(nullptr);
  } else if constexpr (kIsVector<V>) {
    Json list = Json::array();
    for (const auto& item : value) list.push_back(write_as(item));
    return list;
  } else {
    return write_record(value);
  }
}

}  // namespace

// Accepts the object form or the array form; null, for one, gives "invalid type: null, expected
// struct Dnp3Config" for that record.
template <class T>
std::expected<T, std::string> read_record(const Json& json) {
  if (json.is_object()) return read_object<T>(json);
  if (json.is_array()) return read_array<T>(json);
  return std::unexpected(invalid_type(json, fmt::format("struct {}", Schema<T>::kName)));
}

// The template's body is in this source file, so callers elsewhere can link only against the types
// instantiated here. A new record to be read needs a Schema and a line in this list.
template std::expected<Dnp3Config, std::string> read_record<Dnp3Config>(const Json&);
template std::expected<Dnp3Point, std::string> read_record<Dnp3Point>(const Json&);
template std::expected<Dnp3Value, std::string> read_record<Dnp3Value>(const Json&);
template std::expected<OutstationConfig, std::string> read_record<OutstationConfig>(const Json&);
template std::expected<SimDnp3PointDef, std::string> read_record<SimDnp3PointDef>(const Json&);
template std::expected<SimDnp3Profile, std::string> read_record<SimDnp3Profile>(const Json&);

template <class T>
std::expected<std::vector<T>, std::string> read_list(const Json& json) {
  return read_as<std::vector<T>>(json);
}

template std::expected<std::vector<Dnp3Point>, std::string> read_list<Dnp3Point>(const Json&);

// ---- Writing -----------------------------------------------------------------------------------

Json to_json(const Dnp3Point& point) {
  return write_record(point);
}
Json to_json(const Dnp3Config& config) {
  return write_record(config);
}
Json to_json(const OutstationConfig& config) {
  return write_record(config);
}
Json to_json(const SimDnp3Profile& profile) {
  return write_record(profile);
}
// Here flags and time appear only when present, unlike in a DecodedPoint's JSON, where both keys
// are written and hold null when empty.
Json to_json(const Dnp3Value& value) {
  Json out = write_record(value);
  if (value.flags) out["flags"] = *value.flags;
  if (value.time_ms) out["time"] = *value.time_ms;
  return out;
}

std::string_view point_type_name(dnp3::PointType type) {
  using dnp3::PointType;
  // Without a default label, a compiler that checks enum switches can report a new PointType. None
  // and values outside the enum end in "unknown".
  switch (type) {
    case PointType::BinaryInput:
      return "binary_input";
    case PointType::DoubleBitInput:
      return "double_bit_input";
    case PointType::BinaryOutput:
      return "binary_output";
    case PointType::Counter:
      return "counter";
    case PointType::FrozenCounter:
      return "frozen_counter";
    case PointType::AnalogInput:
      return "analog_input";
    case PointType::AnalogOutput:
      return "analog_output";
    case PointType::None:
      break;
  }
  return "unknown";
}

// Built by hand, since the type is written as a word and the time under a shorter key. The braced
// list becomes an object because its inner pairs start with a string.
Json to_json(const dnp3::DecodedPoint& point) {
  return Json{{"type", point_type_name(point.type)},
              {"index", point.index},
              {"group", point.group},
              {"variation", point.variation},
              {"value", float_json(point.value)},
              {"flags", point.flags ? Json(*point.flags) : Json(nullptr)},
              {"time", point.time_ms ? Json(*point.time_ms) : Json(nullptr)}};
}
Json to_json(const OutstationEvent& event) {
  return write_record(event);
}
Json to_json(const OutstationLogEntry& entry) {
  return write_record(entry);
}

// JSON has no NaN or infinity. Storing null in the tree makes the tree agree with the text it will
// be written as.
Json float_json(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Strings the back end writes may carry octets from the wire, so ill-formed UTF-8 is replaced
// rather than allowed to abort the answer.
std::string write_json(const Json& json) {
  return dump_text(json);
}

// Must stay in step with float_json, so that an answer written directly matches one built as a
// tree.
void append_float_json(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The tree's own number writer (shortest digits that read back, ".0" on whole numbers, its
  // exponent form), so text written here is the text a tree would give.
  std::array<char, 64> digits{};
  // The writer takes finite values only, hence the early return above. It adds no terminating
  // zero, so the returned end supplies the length; a double needs far fewer than 64 characters.
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// Appends to the caller's buffer, so several arrays can share one reserved string. The values 1.0,
// NaN and 2.5 give [1.0,null,2.5], and an empty span gives [].
void append_float_array(std::string& out, std::span<const double> values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    append_float_json(out, values[i]);
  }
  out += ']';
}

// Takes the vector itself because vector<bool> packs its bits and cannot be viewed as a span of
// bool.
void append_bool_array(std::string& out, const std::vector<bool>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += values[i] ? "true" : "false";
  }
  out += ']';
}

}  // namespace app
