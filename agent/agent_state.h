// State shared between the files of the agent. Each variable is defined in
// the file that owns it (named beside it) and declared here once. Everything
// is plain static storage, zero or null at load: no object here has a
// constructor or destructor, because the sampling thread may still run while
// the process's static destructors do.
#ifndef SAMPLINGPROFILER_AGENT_STATE_H
#define SAMPLINGPROFILER_AGENT_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <jni.h>
#include <jvmti.h>

#include "lzblock.h"
#include "trace_limits.h"  // the fixed sizes of the buffers

#define SP_EXPORT extern "C" __attribute__((visibility("default")))

// libsamplingprofiler.cpp
// The environment Agent_OnLoad obtained; also the one the trace lock uses.
extern jvmtiEnv *jvmti;
// The raw monitor "lock": the trace lock below.
extern jrawMonitorID lock;
extern compress_state *state_compress;
extern unsigned char *compressed;
extern std::atomic<int32_t> shutdownFlag;
// Set as Agent_OnUnload begins, whether or not a trace file is open; the
// sampling thread then parks instead of going on.
extern std::atomic<int32_t> unloadStarted;
// Set by the first Agent_OnLoad or Agent_OnAttach (cleared again when an
// attach fails); any later load only says that the agent is loaded already.
extern std::atomic<int32_t> agentLoaded;
// Allocation used by vm_init; a test may replace it to make it fail.
extern void *(*agent_malloc)(size_t);

// Writes one line "ERROR: " + the formatted text + "\n" to standard error in
// one write, so that it is not interleaved with other output.
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Marks a result that was looked at and has no answer: there is nothing to
// undo or retry. The call site says why.
inline void ignore_result(jvmtiError /*err*/) {}
inline void ignore_result(int /*result*/) {}

// The guard of the trace buffer and the trace file (the raw monitor "lock",
// re-entrant). Held only around appends and flushes, never across a JVMTI
// or JNI call. trace_lock tells whether the monitor was entered, and
// trace_unlock is given that answer. Without a monitor (before Agent_OnLoad)
// they do nothing.
bool trace_lock();
void trace_unlock(bool held);

// trace_buffer.cpp
extern char buffer[kBufferCapacity];
extern int32_t bufferPosition;
extern char line[kLineCapacity];
// Length of the last record appended, without its NUL; the agent sets it and
// does not read it again.
extern int32_t lineLength;
// Bytes per character of a record: always 1.
extern int32_t charSize;
// Offset in buffer at which the pass being written began; everything before
// it is whole passes (and the header records).
extern int32_t passStart;
void appendLine();
// Marks the start of a pass (before its sample record is appended).
void begin_pass();
// Drops the records of the pass being written that are still in the buffer.
void discard_pass();
// Empties the trace buffer: all bytes zero, bufferPosition and passStart 0.
void clear_buffer();
// Empties the trace buffer and puts the three header records at its start,
// for a trace file that is empty again (made anew, or its first chunk lost);
// with in_pass, the rest of the pass being written is left out, so that the
// file holds whole passes only.
void restart_trace_text(bool in_pass);

// Record formatters: each formats one record into line (cutting its longest
// text field so the record fits in 999 bytes) and appends it.
void append_sample_record(int32_t threads, int64_t threadID, const char *threadName, int64_t time);
void append_thread_record(int32_t frames, uint32_t state, const char *name, int64_t threadID);
void append_frame_record(const char *methodName, const char *className);
void append_flag_record(bool flag);
void append_end_record(int64_t time);
void append_header_records();
// Formats into line without appending; returns the record's length.
int32_t format_sample_record(int32_t threads, int64_t threadID, const char *threadName, int64_t time);
int32_t format_thread_record(int32_t frames, uint32_t state, const char *name, int64_t threadID);
int32_t format_frame_record(const char *methodName, const char *className);
int32_t format_end_record(int64_t time);

// trace_writer.cpp
// The trace file, exported as a plain stream, guarded by the trace lock.
SP_EXPORT FILE *foutput;
// Size of the last block made, its header included.
extern int32_t compressedSize;
SP_EXPORT void handleBufferData();
// Seconds after the last chunk (or the file's opening) past which a pass also
// flushes; 0 or less: only the size rule. Set once by the sampling thread
// before it opens the trace file.
extern int32_t flushSeconds;
// Writes bytes [0, n) of buffer as one chunk to foutput (if open). Caller
// holds the lock. Does not touch the buffer. Returns true when the file is
// empty afterwards: found deleted and made anew at its path, or its first
// chunk could not be written. The caller then calls restart_trace_text, so
// that the next chunk starts the file with the headers.
bool write_chunk(int32_t n);
// Opens the trace file at path (mode "wb+"), reporting a failure on stderr.
void open_trace_file(const char *path);

// sampling_thread.cpp
extern int (*linux_clock_gettime)(clockid_t, struct timespec *);
void JNICALL sampling_thread(jvmtiEnv *jvmti_env, JNIEnv *jni_env, void *arg);
int64_t timestamp_now();
// The trace file path: dir, then nubo less its last ten bytes, then
// "samplingOutput.txt" (a nubo shorter than ten bytes adds nothing). Returns a
// zero-filled heap string, or null if memory is short.
char *build_trace_path(const char *dir, const char *nubo);

// virtual_threads.cpp
// The stacks of the virtual threads that were mounted on carriers when a pass
// looked: info[0, count) are written, info[count, total) ended meanwhile.
struct VirtualStacks {
  jvmtiStackInfo *info;
  jint count;
  jint total;
};
// Finds what the pass reads on carriers; a VM without virtual threads leaves
// the sampling of them off. Runs once, with the VM live, before the sampling
// thread starts.
void vthread_setup(jvmtiEnv *env, JNIEnv *jni);
// Takes the stacks of the virtual threads mounted on the threads of the
// platform snapshot, in one call; {nullptr, 0, 0} when there are none.
VirtualStacks vthread_take_stacks(jvmtiEnv *env, JNIEnv *jni, const jvmtiStackInfo *platform, jint count);
// Gives back what vthread_take_stacks returned.
void vthread_release(jvmtiEnv *env, JNIEnv *jni, VirtualStacks vs);

#endif
