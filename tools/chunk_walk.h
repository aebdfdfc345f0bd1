// chunk_walk.h - the profile builder's entry points for reading one trace file
// on several threads (parallel_read.cpp).
//
// Each chunk's text from its first sample record to its last one (the body)
// is walked on one of the threads by that thread's own builder, which keeps
// what it learnt across the chunks it reads; a walk hands back what the
// chunk added, in that builder's ids. What lies between
// two bodies (the last pass of a chunk and the start of the next, up to its
// first sample record) is walked in file order by the file's own builder on
// the shared profile, and each body is merged in its place between those
// pieces: every pass is walked whole by one builder, and ids are given in
// the order of the file, so the profile is the one a single walk makes.
#ifndef SPTRACE_CHUNK_WALK_H
#define SPTRACE_CHUNK_WALK_H

#include <cstdint>

#include "profile.h"

namespace sptrace {

// A thread's own builder, kept across the chunks it walks (id: which thread);
// first_time is the time of the file's first sample (for --from and --to).
struct chunk_reader;
chunk_reader *chunk_reader_open(const profile_request &rq, uint32_t file, unsigned id, bool with_samples,
                                bool have_first, int64_t first_time);
void chunk_reader_close(chunk_reader *r);
// What one chunk body added to its reader's profile.
struct chunk_profile;
// Walks text[0, n), which starts at a sample record, of chunk `chunk`.
chunk_profile *walk_chunk(chunk_reader &r, const char *text, size_t n, uint64_t chunk);
void free_chunk(chunk_profile *c);

// The file's own builder, on p.
struct file_walker;
file_walker *file_walker_open(const profile_request &rq, profile &p, const sample_sink *sink, uint32_t file,
                              bool have_first, int64_t first_time);
// Walks rs to its end; rs's blocks are the pieces between the bodies, and
// its block source merges each body (file_walker_merge) between them.
// Returns the walk's status (0 clean, -1 damage).
int file_walker_walk(file_walker &w, record_stream &rs);
void file_walker_merge(file_walker &w, const chunk_profile &c);
// The last pass goes to the sink, the damage counts to p; frees w.
void file_walker_close(file_walker *w);

// Any walk of one file on several threads (the profile builder's, check's):
// what the threads do with the chunks, and the walk of what lies between
// their bodies, on the calling thread. Each body starts at a sample record at
// a line's start (never at the file's start), and ends right before one.
struct parallel_walk {
  virtual ~parallel_walk() = default;
  // On each reading thread: its own state, and a body walked with it.
  virtual void *open_reader(unsigned id) = 0;
  virtual void close_reader(void *reader) = 0;
  virtual void *walk_body(void *reader, const char *text, size_t n, const block_view &chunk) = 0;
  virtual void free_body(void *body) = 0;
  // On the calling thread, in file order: each chunk as it comes (before any
  // of its text), and each body in its place among the pieces.
  virtual void take_chunk(const block_view &) {}
  virtual void merge_body(void *body, record_stream &pieces) = 0;
  // Walks the pieces to their end; returns the walk's status (0, or -1 damage).
  virtual int walk_pieces(record_stream &pieces) = 0;
};
// Reads r (opened, a regular file, no read-ahead) on `jobs` threads through
// w. r's counters and fault read afterwards as if it had served the chunks
// one by one. Returns walk_pieces's status.
int read_in_parallel(trace_reader &r, unsigned jobs, parallel_walk &w);

// Threads a read takes by default: the processors this process may run on,
// at most 8.
unsigned default_jobs();
// Reads the file of r (opened, a regular file, no read-ahead) on `jobs`
// threads into p, as add_trace does, with the same result; r's counters and
// fault read as if it had served the chunks one by one.
int add_trace_parallel(trace_reader &r, uint32_t file, const profile_request &rq, profile &p, const sample_sink *sink,
                       unsigned jobs);

}  // namespace sptrace

#endif
