// pprof_export.cpp - the Profile message of pprof's profile.proto, and gzip.
#include "pprof_export.h"

#include <cstring>
#include <zlib.h>

namespace sptrace {

namespace {

// Field numbers of profile.proto.
enum : uint32_t {
  kProfileSampleType = 1,
  kProfileSample = 2,
  kProfileLocation = 4,
  kProfileFunction = 5,
  kProfileStringTable = 6,
  kProfileDurationNanos = 10,
  kProfilePeriodType = 11,
  kProfilePeriod = 12,
  kValueTypeType = 1,
  kValueTypeUnit = 2,
  kSampleLocationId = 1,
  kSampleValue = 2,
  kSampleLabel = 3,
  kLabelKey = 1,
  kLabelStr = 2,
  kLabelNum = 3,
  kLocationId = 1,
  kLocationLine = 4,
  kLineFunctionId = 1,
  kFunctionId = 1,
  kFunctionName = 2,
  kFunctionSystemName = 3,
  kFunctionFilename = 4,
};

// Base-128 with the low seven bits first; the high bit marks that more bytes follow. 300 becomes
// 0xAC 0x02. Ten bytes hold the longest case, since 64 bits at seven per byte need ten.
void put_varint(std::string &out, uint64_t v) {
  char b[10];
  size_t n = 0;
  while (v >= 0x80) {
    // The cast keeps only the low eight bits, so the higher bits of v need no masking.
    b[n++] = char(v | 0x80);
    v >>= 7;
  }
  b[n++] = char(v);
  out.append(b, n);
}

// Wire types: 0 varint, 2 length-delimited.
void put_tag(std::string &out, uint32_t field, unsigned wire) { put_varint(out, uint64_t(field) << 3 | wire); }

// A varint field; proto3 leaves zero values out. Negative int64 values are
// their two's complement, ten bytes.
void put_int(std::string &out, uint32_t field, int64_t v) {
  if (v == 0) return;
  put_tag(out, field, 0);
  put_varint(out, uint64_t(v));
}

// Unlike put_int this writes empty values too, which the string table relies on: dropping its
// empty entry would shift every index after it.
void put_bytes(std::string &out, uint32_t field, std::string_view b) {
  put_tag(out, field, 2);
  put_varint(out, b.size());
  out.append(b);
}

std::string value_type(int64_t type, int64_t unit) {
  std::string m;
  put_int(m, kValueTypeType, type);
  put_int(m, kValueTypeUnit, unit);
  return m;
}

std::string label_str(int64_t key, int64_t str) {
  std::string m;
  put_int(m, kLabelKey, key);
  put_int(m, kLabelStr, str);
  return m;
}

}  // namespace

// Ids are dense, in order of first sight. The key is copied into the map only when it is new, and
// added tells the caller to extend its own vectors, which are indexed by the same id.
uint32_t pprof_writer::interned::intern(std::string_view key, bool &added) {
  if (auto found = ids.find(key); found != ids.end()) {
    added = false;
    return found->second;
  }
  // The id is the size of keys before the push, so keys[id] is the key of id. The pointers stay
  // good as the map grows, because a rehash of an unordered_map does not move its elements.
  auto [it, inserted] = ids.try_emplace(std::string(key), uint32_t(keys.size()));
  added = inserted;
  if (inserted) keys.push_back(&it->first);
  return it->second;
}

pprof_writer::pprof_writer() {
  string("");  // index 0, as profile.proto requires
  key_thread = string("thread");
  key_state = string("state");
  key_episode_id = string("episode_id");
  key_episode_name = string("episode_name");
  key_file = string("file");
  type_samples = string("samples");
  unit_count = string("count");
  type_wall = string("wall");
  unit_nanoseconds = string("nanoseconds");
}

int64_t pprof_writer::string(std::string_view s) {
  bool added;
  return strings.intern(s, added);
}

// The name alone decides identity: a later call with the same name but another file gets the first
// id, and the first file stays.
uint64_t pprof_writer::location(std::string_view name, std::string_view file) {
  bool added;
  const uint32_t id = functions.intern(name, added);
  if (added) {
    function_name.push_back(string(name));
    function_file.push_back(string(file));
  }
  return uint64_t(id) + 1;  // ids start at 1; 0 means none
}

// The key is the raw bytes of the id array, so the same locations in another order make another
// stack.
uint32_t pprof_writer::stack(const uint64_t *locations, size_t n) {
  bool added;
  const uint32_t id =
      stacks.intern(std::string_view(reinterpret_cast<const char *>(locations), n * sizeof *locations), added);
  if (added) stack_locations.emplace_back(locations, locations + n);
  return id;
}

// The key is the bytes of the stack id followed by those of the labels. pprof_labels is five
// int64_t without padding, so equal labels always give equal bytes; a field that brings padding
// would break the merging.
void pprof_writer::sample(uint32_t stack, const pprof_labels &labels, int64_t count, int64_t wall_ns) {
  char key[sizeof stack + sizeof labels];
  std::memcpy(key, &stack, sizeof stack);
  std::memcpy(key + sizeof stack, &labels, sizeof labels);
  bool added;
  const uint32_t id = samples.intern(std::string_view(key, sizeof key), added);
  // A new entry starts at zero, and the additions below serve new and merged samples alike.
  if (added) sample_values.push_back({stack, labels, 0, 0});
  sample_values[id].count += count;
  sample_values[id].wall_ns += wall_ns;
}

std::string pprof_writer::serialize(int64_t duration_ns, int64_t period_ns) const {
  std::string out, m, sub;
  put_bytes(out, kProfileSampleType, value_type(type_samples, unit_count));
  put_bytes(out, kProfileSampleType, value_type(type_wall, unit_nanoseconds));
  for (const values &v : sample_values) {
    m.clear();
    sub.clear();
    // Packed form: the ids stand back to back in one length-delimited field, without a tag each.
    for (uint64_t loc : stack_locations[v.stack]) put_varint(sub, loc);
    put_bytes(m, kSampleLocationId, sub);
    sub.clear();
    // The values follow the order of the two sample types written above, count and then wall time.
    // put_varint is used because put_int would drop a zero and shift the other value into its
    // place.
    put_varint(sub, uint64_t(v.count));
    put_varint(sub, uint64_t(v.wall_ns));
    put_bytes(m, kSampleValue, sub);
    // A label of string 0 would read as the number 0: empty ones are left out.
    if (v.labels.thread) put_bytes(m, kSampleLabel, label_str(key_thread, v.labels.thread));
    if (v.labels.state) put_bytes(m, kSampleLabel, label_str(key_state, v.labels.state));
    sub.clear();
    put_int(sub, kLabelKey, key_episode_id);
    // The episode id is a numeric label, so it needs no string, and an id of 0 is left out and
    // read back as 0.
    put_int(sub, kLabelNum, v.labels.episode_id);
    put_bytes(m, kSampleLabel, sub);
    if (v.labels.episode_name) put_bytes(m, kSampleLabel, label_str(key_episode_name, v.labels.episode_name));
    if (v.labels.file) put_bytes(m, kSampleLabel, label_str(key_file, v.labels.file));
    put_bytes(out, kProfileSample, m);
  }
  for (size_t i = 0; i < function_name.size(); i++) {
    // Locations and functions pair one to one and share an id, the i + 1 that location() handed
    // out.
    const uint64_t id = i + 1;
    m.clear();
    sub.clear();
    put_int(m, kLocationId, int64_t(id));
    put_int(sub, kLineFunctionId, int64_t(id));
    put_bytes(m, kLocationLine, sub);
    put_bytes(out, kProfileLocation, m);
  }
  for (size_t i = 0; i < function_name.size(); i++) {
    m.clear();
    put_int(m, kFunctionId, int64_t(i + 1));
    put_int(m, kFunctionName, function_name[i]);
    put_int(m, kFunctionSystemName, function_name[i]);
    put_int(m, kFunctionFilename, function_file[i]);
    put_bytes(out, kProfileFunction, m);
  }
  // Written in id order, since a string's index is its position among these fields.
  for (const std::string *s : strings.keys) put_bytes(out, kProfileStringTable, *s);
  put_int(out, kProfileDurationNanos, duration_ns);
  put_bytes(out, kProfilePeriodType, value_type(type_wall, unit_nanoseconds));
  put_int(out, kProfilePeriod, period_ns);
  return out;
}

// On a failed start out is left as it was; after that it is cleared and filled piece by piece, so
// it may hold partial data when the result is false.
bool gzip_compress(std::string_view data, std::string &out) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.clear();
  const char *in = data.data();
  size_t left = data.size();
  char buf[1 << 16];
  int rc;
  // zlib counts in 32 bits: the input goes in slices.
  do {
    // At most 1 GiB per slice: 2.5 GiB goes in as 1, 1 and 0.5.
    const size_t slice = left < (size_t(1) << 30) ? left : size_t(1) << 30;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
    z.avail_in = uInt(slice);
    in += slice;
    left -= slice;
    // Only the last slice finishes the stream. Empty data still makes one pass with Z_FINISH,
    // giving a valid gzip of nothing.
    const int flush = left ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = reinterpret_cast<Bytef *>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the
      // previous call exactly filled buf.
      if (rc == Z_STREAM_ERROR) break;
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (left && rc != Z_STREAM_ERROR);
  deflateEnd(&z);
  // Z_STREAM_END means the trailer has been written too.
  return rc == Z_STREAM_END;
}

}  // namespace sptrace
