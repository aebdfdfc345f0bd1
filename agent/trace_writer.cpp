// The trace file writer.
//
// Container format of the trace file: a sequence of chunks, back to back from
// the first byte, nothing before, between or after them. A chunk is
//   4 bytes   N, unsigned 32-bit, big-endian (most significant byte first)
//   N bytes   one block of the lzblock format, whose header's total length is N
// N = 0 means no block (only the final flush of an empty buffer writes it).
// Decompressing the blocks in file order and joining them gives the trace
// text. The first block starts with the three header records; every block
// the sampling thread writes ends with an end record; no record is split
// between blocks, except that a single pass larger than the whole trace
// buffer is cut at a record boundary.
//
// The file only ever holds whole chunks: after a failed write it is cut back
// to the end of the last chunk that was written whole.
//
// A chunk is written after a pass that leaves more than kFlushThreshold bytes,
// and also after a pass once flushSeconds have passed since the last chunk (or
// since the file was opened), so that a running program's trace can be read
// within seconds and a crash loses at most about that much.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_state.h"

FILE *foutput;
int32_t compressedSize;
int32_t flushSeconds;

namespace {

// When the last chunk was written (or the file opened), by timestamp_now.
int64_t lastChunkTime;

// End of the last chunk written whole, and the path for messages.
long chunkEnd;
const char *tracePath;
bool writeErrorReported;

void report_write_error(int err) {
  if (writeErrorReported) return;
  writeErrorReported = true;
  report_error("writing the trace file %s failed: %s", tracePath ? tracePath : "", strerror(err));
}

// A trace file deleted while it is open (a /tmp cleaner, log rotation) takes
// every later chunk with it when the process ends. Checked after each chunk:
// the file is made anew at its path, once it has no name left. Not at the
// final flush, after which nothing more would be written to the new file.
// Returns true when a new file is open.
bool renew_if_deleted() {
  // The system call itself, not glibc's fstat: since glibc 2.33 that is a new
  // versioned symbol, which would keep the library from loading into JVMs on
  // older systems. On x86-64 the kernel's struct stat is glibc's.
  struct stat st;
  if (syscall(SYS_fstat, fileno(foutput), &st) != 0 || st.st_nlink > 0 || tracePath == nullptr) return false;
  if (shutdownFlag.load(std::memory_order_acquire) != 0) {
    report_error("the trace file %s was deleted while it was being written", tracePath);
    return false;
  }
  report_error("the trace file %s was deleted while it was being written; writing it anew at that path", tracePath);
  // The old stream is unbuffered: closing it loses nothing, and gives its
  // space back.
  ignore_result(fclose(foutput));
  foutput = fopen(tracePath, "wb+");
  if (foutput == nullptr) {
    report_error("Unable to open the trace file %s: %s", tracePath, strerror(errno));
    return false;
  }
  setvbuf(foutput, nullptr, _IONBF, 0);
  chunkEnd = 0;
  writeErrorReported = false;
  return true;
}

// Whether flushSeconds have passed since the last chunk (never when 0 or less).
bool flush_time_reached() {
  return flushSeconds > 0 && timestamp_now() - lastChunkTime >= int64_t{flushSeconds} * 1000000000;
}

}  // namespace

void open_trace_file(const char *path) {
  FILE *f = fopen(path, "wb+");
  if (f == nullptr) {
    report_error("Unable to open the trace file %s: %s", path, strerror(errno));
    return;
  }
  // Unbuffered: each fwrite reaches the file at once, so a failed chunk
  // leaves nothing in a stdio buffer that a later write could push out.
  setvbuf(f, nullptr, _IONBF, 0);
  bool held = trace_lock();
  tracePath = path;
  chunkEnd = 0;
  lastChunkTime = timestamp_now();
  writeErrorReported = false;
  foutput = f;
  trace_unlock(held);
}

bool write_chunk(int32_t n) {
  // A failed or impossible write starts a new period too, so that the next
  // try (and the buffer's emptying) comes a whole period later.
  lastChunkTime = timestamp_now();
  if (foutput == nullptr || compressed == nullptr || state_compress == nullptr || n < 0) return false;
  compressedSize = static_cast<int32_t>(lzb_compress(buffer, compressed, static_cast<size_t>(n), state_compress));
  uint32_t size = static_cast<uint32_t>(compressedSize);
  unsigned char prefix[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                             static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  errno = 0;
  bool ok = fwrite(prefix, 1, 4, foutput) == 4;
  if (ok && size > 0) ok = fwrite(compressed, 1, size, foutput) == size;
  if (fflush(foutput) != 0) ok = false;
  if (ok) {
    chunkEnd += 4 + static_cast<long>(size);
    return renew_if_deleted();
  }
  // A full disk or a size limit: report once, drop the partial chunk so the
  // file stays readable, and let the next flush try again from there.
  report_write_error(errno != 0 ? errno : EIO);
  clearerr(foutput);
  // Not a regular file (a device): nothing to cut back.
  ignore_result(ftruncate(fileno(foutput), chunkEnd));
  if (fseek(foutput, chunkEnd, SEEK_SET) != 0) clearerr(foutput);
  // A file left empty lost its header records with the chunk: the next chunk
  // must carry them again, or the file would never become a readable trace.
  return renew_if_deleted() || chunkEnd == 0;
}

void handleBufferData() {
  bool held = trace_lock();
  if (bufferPosition <= kFlushThreshold && shutdownFlag.load(std::memory_order_acquire) == 0 && !flush_time_reached()) {
    trace_unlock(held);
    return;
  }
  bool emptied = write_chunk(bufferPosition);
  clear_buffer();
  // An empty file's first chunk starts with the header records, and then
  // the passes that follow.
  if (emptied) restart_trace_text(false);
  trace_unlock(held);
}
