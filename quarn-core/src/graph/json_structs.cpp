/*
 * Reads the graph file's JSON text into the reader records, and builds the load errors and the
 * factor resolution the loader uses. Each record type has a RecordInfo table of keys, presences
 * and field readers. read_record looks at the next character and hands the record to
 * read_object_shape (keys in any order, unknown keys skipped, duplicate keys and missing required
 * fields refused) or to read_array_shape (one element per field, in table order). Field readers
 * recurse through read_list, read_optional and read_record, so a GraphFile is read top-down in one
 * pass over one JsonReader. The first reader that fails returns false with its error recorded in
 * the reader, every caller returns false at once, and read_json turns that error into the result.
 */
#include "graph/json_structs.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "base/fatal.hpp"
#include "quarn_types/text_forms.hpp"

namespace quarn_core {

using quarn_types::CmTag;
using quarn_types::CmTypes;

// ---- load errors --------------------------------------------------------------------------

LoadError LoadError::io(std::string message, int os_code) {
  // Io keeps the system's code beside the text; the debug form prints both.
  LoadError e(Kind::Io, std::move(message));
  e.os_code_ = os_code;
  return e;
}

LoadError LoadError::json(base::JsonError error) {
  // The text is the JSON error's own display form, so message() reads the same as that error; the
  // structured error is kept so the debug form can print line and column.
  LoadError e(Kind::Json, error.to_string());
  e.json_ = std::move(error);
  return e;
}

LoadError LoadError::message(std::string text) { return LoadError(Kind::Message, std::move(text)); }

LoadError LoadError::custom(std::string details) { return LoadError(Kind::Custom, std::move(details)); }

// Each kind has its own debug shape: Message is only the quoted text, and the others are named
// records of their fields.
std::string LoadError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::Message: quarn_types::write_debug_str(out, text_); break;
    case Kind::Custom: quarn_types::DebugRecord(out, "CustomError").field("details", text_).finish(); break;
    // json_ is set only by LoadError::json, the one factory that gives Kind::Json, because the
    // constructor is private; so it is present here.
    case Kind::Json:
      quarn_types::DebugRecord(out, "JsonError")
          .field("message", json_->message)
          .field("line", json_->line)
          .field("column", json_->column)
          .finish();
      break;
    case Kind::Io: quarn_types::DebugRecord(out, "Io").field("code", os_code_).field("message", text_).finish(); break;
  }
  return out;
}

// ---- counts -------------------------------------------------------------------------------

std::optional<std::uint64_t> count_of(const CmTypes& v) noexcept {
  // Unsigned kinds widen unchanged. Signed kinds pass only when at least 0, so -1 gives nullopt
  // rather than 2^64 - 1.
  switch (v.tag()) {
    case CmTag::U8: return *v.as_u8();
    case CmTag::U16: return *v.as_u16();
    case CmTag::U32: return *v.as_u32();
    case CmTag::U64: return *v.as_u64();
    case CmTag::Usize: return *v.as_usize();
    case CmTag::I8:
      if (*v.as_i8() >= 0) return static_cast<std::uint64_t>(*v.as_i8());
      return std::nullopt;
    case CmTag::I16:
      if (*v.as_i16() >= 0) return static_cast<std::uint64_t>(*v.as_i16());
      return std::nullopt;
    case CmTag::I32:
      if (*v.as_i32() >= 0) return static_cast<std::uint64_t>(*v.as_i32());
      return std::nullopt;
    case CmTag::I64:
      if (*v.as_i64() >= 0) return static_cast<std::uint64_t>(*v.as_i64());
      return std::nullopt;
    // A 128-bit value keeps only its low 64 bits: 2^64 + 5 gives 5.
    case CmTag::U128: return static_cast<std::uint64_t>(*v.as_u128());
    case CmTag::I128:
      // A non-negative I128 also keeps only its low 64 bits.
      if (*v.as_i128() >= 0) return static_cast<std::uint64_t>(*v.as_i128());
      return std::nullopt;
    // Any other tag is no count.
    default: return std::nullopt;
  }
}

tl::expected<std::uint64_t, LoadError> Factor::resolve(const InitObjects& objects, const ObjectNames& names,
                                                       std::uint64_t workers) const {
  // A literal count is returned as read, 0 included; only names are looked up.
  if (is_count()) return count();
  const std::string& var = name();
  // "$workers" is answered from the argument before any lookup, whatever object 1 holds.
  if (var == "$workers") return workers;
  const auto it = names.find(var);
  // A name absent from the table, or one mapped past the end of `objects`, is a fatal error, not a
  // LoadError.
  if (it == names.end() || it->second >= objects.size()) {
    base::fatal("Variable '{}' not found or does not contain a number", var);
  }
  const std::vector<CmTypes>& values = objects[it->second];
  // An object without instances has no first value to count; this is the one case returned as a
  // LoadError.
  if (values.empty()) {
    return tl::unexpected(LoadError::message(fmt::format("Variable '{}' names an init object with no instances", var)));
  }
  // Only the first instance counts: an object holding U32 8 and U32 3 resolves to 8.
  const auto n = count_of(values.front());
  if (!n) base::fatal("Variable '{}' found but does not contain a valid number", var);
  return *n;
}

namespace {

using base::JsonNumber;
using base::JsonReader;

// These texts go into type errors as the expected kind. kFactorMismatch is the whole message when
// a factor is neither an unsigned integer nor a string.
constexpr std::string_view kExpectText = "a string";
constexpr std::string_view kExpectList = "an array";
constexpr std::string_view kExpectUnsigned = "an unsigned 64-bit integer";
constexpr std::string_view kFactorMismatch = "data did not match any variant of untagged enum Factor";

// ---- value readers ------------------------------------------------------------------------

bool read_text(JsonReader& r, std::string& out) {
  // Peeking first lets a non-string be refused as a type error naming "a string" before
  // read_string is tried.
  if (r.peek() != '"') return r.invalid_type(kExpectText);
  return r.read_string(out);
}

// Reads null into an absent optional, or the value with `read`.
template <class T, class F>
bool read_optional(JsonReader& r, std::optional<T>& out, F&& read) {
  // Only a leading 'n' is taken for null; read_null then reads it.
  if (r.peek() == 'n') {
    out.reset();
    return r.read_null();
  }
  // The optional is filled with a default value before reading, so a failed read leaves it present
  // but partly filled; every caller here stops on false.
  out.emplace();
  return read(r, *out);
}

// The whole value is read before it is refused, so a mismatch lies just past it.
bool read_factor(JsonReader& r, Factor& out) {
  const int c = r.peek();
  if (c == '"') {
    std::string name;
    if (!r.read_string(name)) return false;
    out.value = std::move(name);
    return true;
  }
  // A leading minus is read as a number too, so -3 is refused with the factor message rather than
  // as a type error.
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    if (!r.read_number(n)) return false;
    // Only the Unsigned kind is a count: 4 gives count 4, while a Negative or Float number falls
    // through to the mismatch.
    if (n.kind == JsonNumber::Kind::Unsigned) {
      out.value = n.unsigned_value;
      return true;
    }
    return r.fail(std::string(kFactorMismatch));
  }
  // Any other value is read whole (its syntax checked) and then refused.
  if (!r.skip_value()) return false;
  return r.fail(std::string(kFactorMismatch));
}

bool read_unsigned(JsonReader& r, std::uint64_t& out) {
  const int c = r.peek();
  // Only a digit or a minus can start a number; anything else is a type error naming an unsigned
  // 64-bit integer.
  if (c != '-' && !(c >= '0' && c <= '9')) return r.invalid_type(kExpectUnsigned);
  JsonNumber n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: out = n.unsigned_value; return true;
    // A negative number is an invalid value, reported at the reader's offset after the number; a
    // float is an invalid type.
    case JsonNumber::Kind::Negative:
      return r.invalid_value(r.offset(), JsonReader::describe_number(n), kExpectUnsigned);
    case JsonNumber::Kind::Float: break;
  }
  // Reached only for a Float; describe_number gives the same wording as the other number errors.
  return r.fail(fmt::format("invalid type: {}, expected {}", JsonReader::describe_number(n), kExpectUnsigned));
}

// ---- record readers -----------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// One row of a record table: its key, whether it must appear, and a captureless reader that stores
// into the record's member.
template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  bool (*read)(JsonReader&, R&);
};

// Specialized for each record below. It holds the type names for errors, an optional second key
// (alias) for one field, and the field table, whose order is also the element order of the array
// form.
template <class R>
struct RecordInfo;

// Declared ahead so that field readers and read_list can recurse into nested records before
// read_record is defined.
template <class R>
bool read_record(JsonReader& r, R& out);

template <class R>
bool read_list(JsonReader& r, std::vector<R>& out) {
  if (r.peek() != '[') return r.invalid_type(kExpectList);
  if (!r.begin_array()) return false;
  // Clearing first drops anything left from an earlier read into the same member.
  out.clear();
  bool first = true;
  for (;;) {
    const JsonReader::Step s = r.next_element(first);
    if (s == JsonReader::Step::End) return true;
    if (s == JsonReader::Step::Failed) return false;
    // Each element is built in place and then filled, so a failing element is left unfinished at
    // the back; the failure ends the whole read.
    out.emplace_back();
    if (!read_record(r, out.back())) return false;
  }
}

// Field reader shorthands: Required text, optional text, and so on.
#define QUARN_FIELD_TEXT(R, member) [](JsonReader& r, R& rec) { return read_text(r, rec.member); }
#define QUARN_FIELD_OPT_TEXT(R, member) [](JsonReader& r, R& rec) { return read_optional(r, rec.member, read_text); }
#define QUARN_FIELD_FACTOR(R, member) [](JsonReader& r, R& rec) { return read_factor(r, rec.member); }
#define QUARN_FIELD_OPT_FACTOR(R, member) \
  [](JsonReader& r, R& rec) { return read_optional(r, rec.member, read_factor); }
#define QUARN_FIELD_LIST(R, member) [](JsonReader& r, R& rec) { return read_list(r, rec.member); }
// The inner lambda is generic so that read_optional can call it with the optional's own value
// type.
#define QUARN_FIELD_OPT_LIST(R, member)                                                            \
  [](JsonReader& r, R& rec) {                                                                      \
    return read_optional(r, rec.member, [](JsonReader& rr, auto& v) { return read_list(rr, v); }); \
  }
#define QUARN_FIELD_RECORD(R, member) [](JsonReader& r, R& rec) { return read_record(r, rec.member); }
#define QUARN_FIELD_OPT_RECORD(R, member)                                                            \
  [](JsonReader& r, R& rec) {                                                                        \
    return read_optional(r, rec.member, [](JsonReader& rr, auto& v) { return read_record(rr, v); }); \
  }

// Required must appear. Optional may be absent or null in the object form, but it still needs an
// element in the array form. Defaulted may be absent and then keeps the record's default, and in
// the array form it may be left off the end.
constexpr auto kReq = Presence::Required;
constexpr auto kOpt = Presence::Optional;
constexpr auto kDef = Presence::Defaulted;

template <>
struct RecordInfo<ArgInit> {
  static constexpr std::string_view expected = "struct ArgInit";
  static constexpr std::string_view expected_len = "struct ArgInit with 2 elements";
  // An empty alias turns the alias check off; alias_field is then unused.
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  static constexpr std::array<Field<ArgInit>, 2> fields{{
      {"type", kReq, QUARN_FIELD_TEXT(ArgInit, type)},
      {"value", kReq, QUARN_FIELD_TEXT(ArgInit, value)},
  }};
};

template <>
struct RecordInfo<InitJson> {
  static constexpr std::string_view expected = "struct InitJson";
  static constexpr std::string_view expected_len = "struct InitJson with 4 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  static constexpr std::array<Field<InitJson>, 4> fields{{
      {"name", kReq, QUARN_FIELD_TEXT(InitJson, name)},
      {"factor", kOpt, QUARN_FIELD_OPT_FACTOR(InitJson, factor)},
      {"args", kReq, QUARN_FIELD_LIST(InitJson, args)},
      {"function", kOpt, QUARN_FIELD_OPT_TEXT(InitJson, function)},
  }};
};

template <>
struct RecordInfo<PredJson> {
  static constexpr std::string_view expected = "struct PredJson";
  static constexpr std::string_view expected_len = "struct PredJson with 3 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  // indexes is kept as raw text here; parse_indexes applies the index grammar to it.
  static constexpr std::array<Field<PredJson>, 3> fields{{
      {"name", kReq, QUARN_FIELD_TEXT(PredJson, name)},
      {"indexes", kReq, QUARN_FIELD_TEXT(PredJson, indexes)},
      {"group_by", kOpt, QUARN_FIELD_OPT_FACTOR(PredJson, group_by)},
  }};
};

template <>
struct RecordInfo<ConditionJson> {
  static constexpr std::string_view expected = "struct ConditionJson";
  static constexpr std::string_view expected_len = "struct ConditionJson with 3 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  // All three are kept as text; the readers give none of them a meaning.
  static constexpr std::array<Field<ConditionJson>, 3> fields{{
      {"operation", kReq, QUARN_FIELD_TEXT(ConditionJson, operation)},
      {"value", kReq, QUARN_FIELD_TEXT(ConditionJson, value)},
      {"value_type", kReq, QUARN_FIELD_TEXT(ConditionJson, value_type)},
  }};
};

template <>
struct RecordInfo<ArgJson> {
  static constexpr std::string_view expected = "struct ArgJson";
  static constexpr std::string_view expected_len = "struct ArgJson with 4 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  // Only type is required; value, condition and predecessor may each be absent or null.
  static constexpr std::array<Field<ArgJson>, 4> fields{{
      {"type", kReq, QUARN_FIELD_TEXT(ArgJson, type)},
      {"value", kOpt, QUARN_FIELD_OPT_TEXT(ArgJson, value)},
      {"condition", kOpt, QUARN_FIELD_OPT_RECORD(ArgJson, condition)},
      {"predecessor", kOpt, QUARN_FIELD_OPT_RECORD(ArgJson, predecessor)},
  }};
};

template <>
struct RecordInfo<NodeConditionJson> {
  static constexpr std::string_view expected = "struct NodeConditionJson";
  static constexpr std::string_view expected_len = "struct NodeConditionJson with 5 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  static constexpr std::array<Field<NodeConditionJson>, 5> fields{{
      {"operation", kReq, QUARN_FIELD_TEXT(NodeConditionJson, operation)},
      {"value", kReq, QUARN_FIELD_TEXT(NodeConditionJson, value)},
      {"value_type", kReq, QUARN_FIELD_TEXT(NodeConditionJson, value_type)},
      {"function", kReq, QUARN_FIELD_TEXT(NodeConditionJson, function)},
      {"args", kReq, QUARN_FIELD_LIST(NodeConditionJson, args)},
  }};
};

template <>
struct RecordInfo<LoopJson> {
  static constexpr std::string_view expected = "struct LoopJson";
  static constexpr std::string_view expected_len = "struct LoopJson with 2 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  static constexpr std::array<Field<LoopJson>, 2> fields{{
      {"name", kReq, QUARN_FIELD_TEXT(LoopJson, name)},
      {"factor", kOpt, QUARN_FIELD_OPT_FACTOR(LoopJson, factor)},
  }};
};

template <>
struct RecordInfo<NodeJson> {
  static constexpr std::string_view expected = "struct NodeJson";
  static constexpr std::string_view expected_len = "struct NodeJson with 10 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  // In the array form the elements follow this table, so name comes first and use_workers tenth.
  // priority and use_workers stay as text here; parse_priority reads the first.
  static constexpr std::array<Field<NodeJson>, 10> fields{{
      {"name", kReq, QUARN_FIELD_TEXT(NodeJson, name)},
      {"factor", kOpt, QUARN_FIELD_OPT_FACTOR(NodeJson, factor)},
      {"function", kReq, QUARN_FIELD_TEXT(NodeJson, function)},
      {"loop", kOpt, QUARN_FIELD_OPT_RECORD(NodeJson, loop)},
      {"loop_args", kOpt, QUARN_FIELD_OPT_LIST(NodeJson, loop_args)},
      {"args", kReq, QUARN_FIELD_LIST(NodeJson, args)},
      {"group_size", kOpt, QUARN_FIELD_OPT_FACTOR(NodeJson, group_size)},
      {"condition", kOpt, QUARN_FIELD_OPT_RECORD(NodeJson, condition)},
      {"priority", kOpt, QUARN_FIELD_OPT_TEXT(NodeJson, priority)},
      {"use_workers", kOpt, QUARN_FIELD_OPT_TEXT(NodeJson, use_workers)},
  }};
};

template <>
struct RecordInfo<IndexFunctionJson> {
  static constexpr std::string_view expected = "struct IndexFunctionJson";
  static constexpr std::string_view expected_len = "struct IndexFunctionJson with 2 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  static constexpr std::array<Field<IndexFunctionJson>, 2> fields{{
      {"function", kReq, QUARN_FIELD_TEXT(IndexFunctionJson, function)},
      {"args", kReq, QUARN_FIELD_LIST(IndexFunctionJson, args)},
  }};
};

template <>
struct RecordInfo<NetworkConfigJson> {
  static constexpr std::string_view expected = "struct NetworkConfigJson";
  static constexpr std::string_view expected_len = "struct NetworkConfigJson with 10 elements";
  // "stream_packets" is a second key for frame_packets (field 3). Giving both keys is a duplicate,
  // because they share one seen flag, and the error names `frame_packets`.
  static constexpr std::string_view alias = "stream_packets";
  static constexpr std::size_t alias_field = 3;  // frame_packets
  static constexpr std::array<Field<NetworkConfigJson>, 10> fields{{
      {"socket_type", kReq, QUARN_FIELD_TEXT(NetworkConfigJson, socket_type)},
      {"num_sockets", kReq, QUARN_FIELD_FACTOR(NetworkConfigJson, num_sockets)},
      {"packet_length", kReq, QUARN_FIELD_FACTOR(NetworkConfigJson, packet_length)},
      {"frame_packets", kReq, QUARN_FIELD_FACTOR(NetworkConfigJson, frame_packets)},
      {"buffer_depth", kDef, [](JsonReader& r, NetworkConfigJson& rec) { return read_unsigned(r, rec.buffer_depth); }},
      {"address", kReq, QUARN_FIELD_TEXT(NetworkConfigJson, address)},
      {"start_port", kReq, QUARN_FIELD_FACTOR(NetworkConfigJson, start_port)},
      {"extract_packet_func", kReq, QUARN_FIELD_TEXT(NetworkConfigJson, extract_packet_func)},
      {"id_function", kReq, QUARN_FIELD_TEXT(NetworkConfigJson, id_function)},
      {"index_function", kReq, QUARN_FIELD_RECORD(NetworkConfigJson, index_function)},
  }};
};

template <>
struct RecordInfo<GraphFile> {
  static constexpr std::string_view expected = "struct GraphFile";
  static constexpr std::string_view expected_len = "struct GraphFile with 4 elements";
  static constexpr std::string_view alias = "";
  static constexpr std::size_t alias_field = 0;
  // initializations is Defaulted, so a file without it yields no init objects from the file; nodes
  // is the one required key.
  static constexpr std::array<Field<GraphFile>, 4> fields{{
      {"initializations", kDef, QUARN_FIELD_LIST(GraphFile, initializations)},
      {"nodes", kReq, QUARN_FIELD_LIST(GraphFile, nodes)},
      {"post_nodes", kOpt, QUARN_FIELD_OPT_LIST(GraphFile, post_nodes)},
      {"network_config", kOpt, QUARN_FIELD_OPT_RECORD(GraphFile, network_config)},
  }};
};

#undef QUARN_FIELD_TEXT
#undef QUARN_FIELD_OPT_TEXT
#undef QUARN_FIELD_FACTOR
#undef QUARN_FIELD_OPT_FACTOR
#undef QUARN_FIELD_LIST
#undef QUARN_FIELD_OPT_LIST
#undef QUARN_FIELD_RECORD
#undef QUARN_FIELD_OPT_RECORD

template <class R>
bool read_object_shape(JsonReader& r, R& out) {
  using Info = RecordInfo<R>;
  constexpr std::size_t n = Info::fields.size();
  if (!r.begin_object()) return false;
  // One flag per table row records which fields were given, for the duplicate and missing checks.
  std::array<bool, n> seen{};
  bool first = true;
  std::string key;
  std::size_t key_offset = 0;
  for (;;) {
    const JsonReader::Step s = r.next_key(first, key, key_offset);
    if (s == JsonReader::Step::Failed) return false;
    if (s == JsonReader::Step::End) break;
    // A linear search of the key table; n stays as the not-found mark.
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (Info::fields[i].key == key) {
        index = i;
        break;
      }
    }
    // The alias is tried only when no key matched, so a table key always wins over the alias.
    if (index == n && !Info::alias.empty() && key == Info::alias) index = Info::alias_field;
    if (index == n) {
      // An unknown key has its value skipped, with its syntax still checked, and is otherwise
      // ignored.
      if (!r.skip_value()) return false;
      continue;
    }
    // A duplicate is refused after its key, before its value is read.
    if (seen[index]) return r.fail(fmt::format("duplicate field `{}`", Info::fields[index].key));
    seen[index] = true;
    // The field's reader writes straight into `out`; a reader that fails has already set the
    // reader's error.
    if (!Info::fields[index].read(r, out)) return false;
  }
  // Checked once the closing brace is read.
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && Info::fields[i].presence == Presence::Required) {
      // The first missing required field in table order is the one named: a NodeJson object
      // without name and function reports `name`.
      return r.fail(fmt::format("missing field `{}`", Info::fields[i].key));
    }
  }
  return true;
}

template <class R>
bool read_array_shape(JsonReader& r, R& out) {
  using Info = RecordInfo<R>;
  constexpr std::size_t n = Info::fields.size();
  if (!r.begin_array()) return false;
  bool first = true;
  bool ended = false;
  // Walks the table in order, taking one element per field; once the array has ended, the
  // remaining fields are checked rather than read.
  for (std::size_t i = 0; i < n; ++i) {
    if (!ended) {
      const JsonReader::Step s = r.next_element(first);
      if (s == JsonReader::Step::Failed) return false;
      if (s == JsonReader::Step::End) ended = true;
    }
    // For example, the LoopJson array ["l"] reads name and then ends at factor. factor is
    // Optional, not Defaulted, so invalid_length reports 1 element against "struct LoopJson with 2
    // elements".
    if (ended) {
      // A defaulted field takes its default; every other field is needed.
      if (Info::fields[i].presence == Presence::Defaulted) continue;
      return r.invalid_length(r.offset(), i, Info::expected_len);  // just past the closing bracket
    }
    if (!Info::fields[i].read(r, out)) return false;
  }
  // A full table still needs the closing bracket to end the record; any further element is refused
  // as "trailing characters".
  if (!ended) {
    const JsonReader::Step s = r.next_element(first);
    if (s == JsonReader::Step::Failed) return false;
    if (s == JsonReader::Step::Item) return r.fail("trailing characters");
  }
  return true;
}

template <class R>
bool read_record(JsonReader& r, R& out) {
  // The first character picks the form: '{' the object form, '[' the array form. Anything else is
  // a type error naming the record, such as "struct NodeJson".
  const int c = r.peek();
  if (c == '{') return read_object_shape(r, out);
  if (c == '[') return read_array_shape(r, out);
  return r.invalid_type(RecordInfo<R>::expected);
}

}  // namespace

template <class R>
tl::expected<R, base::JsonError> read_json(std::string_view text) {
  JsonReader r(text);
  // out is value-initialized, so Defaulted fields and absent Optional fields keep the values of
  // R's member initializers.
  R out{};
  // finish() must also succeed, so text after the record fails the read. On any failure the
  // reader's recorded error is returned and the partial record is dropped.
  if (read_record(r, out) && r.finish()) return out;
  return tl::unexpected(*r.error());
}

// Explicit instantiations for every record type, because the template's definition lives only in
// this file.
template tl::expected<ArgInit, base::JsonError> read_json<ArgInit>(std::string_view);
template tl::expected<InitJson, base::JsonError> read_json<InitJson>(std::string_view);
template tl::expected<PredJson, base::JsonError> read_json<PredJson>(std::string_view);
template tl::expected<ConditionJson, base::JsonError> read_json<ConditionJson>(std::string_view);
template tl::expected<ArgJson, base::JsonError> read_json<ArgJson>(std::string_view);
template tl::expected<NodeConditionJson, base::JsonError> read_json<NodeConditionJson>(std::string_view);
template tl::expected<LoopJson, base::JsonError> read_json<LoopJson>(std::string_view);
template tl::expected<NodeJson, base::JsonError> read_json<NodeJson>(std::string_view);
template tl::expected<IndexFunctionJson, base::JsonError> read_json<IndexFunctionJson>(std::string_view);
template tl::expected<NetworkConfigJson, base::JsonError> read_json<NetworkConfigJson>(std::string_view);
template tl::expected<GraphFile, base::JsonError> read_json<GraphFile>(std::string_view);

// The whole-file entry point: the GraphFile instance of read_json.
tl::expected<GraphFile, base::JsonError> read_graph_file(std::string_view text) { return read_json<GraphFile>(text); }

}  // namespace quarn_core
