// The sampling thread: binds the tracker class, reads its settings, opens the
// trace file, then samples the stacks of all threads for ever.
//
// It never holds the trace lock across a JVMTI or JNI call (a JNI call made
// during the VM's final exit never returns, and CallLongMethod runs the
// application's getId); the lock is taken only inside appends and flushes.
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "agent_state.h"

int (*linux_clock_gettime)(clockid_t, struct timespec *);

namespace {

constexpr char kTrackerClass[] = "zor/instrumentation/EpisodeTracker";
constexpr char kInstrumentationPattern[] = "Lzor/instrumentation";
// GetAllStackTraces is asked for this many frames first, and for 16 times
// more while some thread's stack fills what was asked, up to the most the
// trace format allows. Asking for the most at once makes the VM reserve
// frame records for that many frames per thread on every call.
constexpr jint kFirstMaxFrames = 2048;
constexpr jint kMaxFrames = 1100000;
constexpr int kTrackerRetryMs = 5;
// A tracker still missing this long after the agent began looking for it (at
// the VM's start) is reported once: the usual cause is a class path the
// tracker jar is not on, such as that of a -jar application.
constexpr int64_t kTrackerMissingReportNs = 10 * int64_t{1000000000};

constexpr int32_t kDefaultStackDepth = 128;
constexpr int32_t kDefaultSamplingRatio = 20000;
constexpr int64_t kDefaultThreadID = -1;

// Settings and handles, fixed once start-up is over.
jclass tracker;
jfieldID currentThreadIDField;
jfieldID threadNameField;
jmethodID getIdMethod;
int32_t stackDepth;
int32_t samplingRatio;
bool threadNameNullReported;
// Local references the previous pass needed, to size the next pass's frame.
jint lastLocalCapacity = 64;

bool must_park() {
  return shutdownFlag.load(std::memory_order_acquire) != 0 || unloadStarted.load(std::memory_order_acquire) != 0;
}

// Waits on the raw monitor, so that the VM sees the thread as blocked rather
// than running native code (a thread in native code delays the VM's exit).
void monitor_wait(jvmtiEnv *env, jlong ms) {
  if (lock != nullptr && env->RawMonitorEnter(lock) == JVMTI_ERROR_NONE) {
    // Interrupted or the VM is going away: the caller decides what follows.
    ignore_result(env->RawMonitorWait(lock, ms));
    // Entered just above by this thread: nothing to undo.
    ignore_result(env->RawMonitorExit(lock));
    return;
  }
  usleep(static_cast<useconds_t>(ms > 0 ? ms * 1000 : 1000000));
}

// After the final flush (or once the VM has died) the thread stops sampling
// and waits for ever where the VM can see it waiting. It never returns.
[[noreturn]] void park_forever(jvmtiEnv *env) {
  for (;;) monitor_wait(env, 0);
}

void clear_exception(JNIEnv *jni) {
  if (jni->ExceptionCheck()) jni->ExceptionClear();
}

jfieldID find_field(JNIEnv *jni, const char *name, const char *sig, const char *fallback) {
  jfieldID id = jni->GetStaticFieldID(tracker, name, sig);
  if (id == nullptr) {
    clear_exception(jni);
    report_error("%s has no static field %s of type %s, using %s", kTrackerClass, name, sig, fallback);
  }
  return id;
}

int32_t read_int_setting(JNIEnv *jni, const char *name, int32_t fallback, const char *fallback_text) {
  jfieldID id = find_field(jni, name, "I", fallback_text);
  if (id == nullptr) return fallback;
  jint v = jni->GetStaticIntField(tracker, id);
  clear_exception(jni);
  return v;
}

// A setting that a tracker may lack: its default then, and no message.
int32_t read_optional_int_setting(JNIEnv *jni, const char *name, int32_t fallback) {
  jfieldID id = jni->GetStaticFieldID(tracker, name, "I");
  if (id == nullptr) {
    clear_exception(jni);
    return fallback;
  }
  jint v = jni->GetStaticIntField(tracker, id);
  clear_exception(jni);
  return v;
}

// A heap copy of a String setting's modified-UTF-8 bytes, or of fallback
// ("") when the field is missing or null; null only if memory is short.
char *read_string_setting(JNIEnv *jni, const char *name) {
  const char *sig = "Ljava/lang/String;";
  const char *text = "";
  jfieldID id = find_field(jni, name, sig, "\"\"");
  jstring s = nullptr;
  const char *chars = nullptr;
  if (id != nullptr) {
    s = static_cast<jstring>(jni->GetStaticObjectField(tracker, id));
    clear_exception(jni);
    if (s == nullptr) {
      report_error("%s.%s is null, using \"\"", kTrackerClass, name);
    } else {
      chars = jni->GetStringUTFChars(s, nullptr);
      if (chars != nullptr) text = chars;
      clear_exception(jni);
    }
  }
  char *copy = strdup(text);
  if (chars != nullptr) jni->ReleaseStringUTFChars(s, chars);
  if (s != nullptr) jni->DeleteLocalRef(s);
  return copy;
}

void bind_tracker(jvmtiEnv *env, JNIEnv *jni) {
  const int64_t since = timestamp_now();
  bool reported = false;
  for (;;) {
    if (must_park()) park_forever(env);
    jclass c = jni->FindClass(kTrackerClass);
    if (c != nullptr) {
      tracker = static_cast<jclass>(jni->NewGlobalRef(c));
      jni->DeleteLocalRef(c);
      if (tracker != nullptr) return;
    }
    clear_exception(jni);
    if (!reported && timestamp_now() - since >= kTrackerMissingReportNs) {
      reported = true;
      report_error(
          "class zor.instrumentation.EpisodeTracker still cannot be loaded 10 s after start: no trace is written "
          "until it can be; put the tracker jar on the class path with -cp, or with -Xbootclasspath/a: for -jar "
          "applications and custom class loaders");
    }
    // A short wait between attempts, so a class that never comes does not
    // cost a whole core for the VM's lifetime.
    monitor_wait(env, kTrackerRetryMs);
  }
}

void bind_thread_get_id(JNIEnv *jni) {
  // Thread.getId is virtual: called through java.lang.Thread's method it
  // runs the same code as the method looked up in each thread's own class.
  jclass thread_class = jni->FindClass("java/lang/Thread");
  if (thread_class == nullptr) {
    clear_exception(jni);
    return;
  }
  getIdMethod = jni->GetMethodID(thread_class, "getId", "()J");
  clear_exception(jni);
  if (getIdMethod != nullptr && jni->NewGlobalRef(thread_class) == nullptr) getIdMethod = nullptr;
  jni->DeleteLocalRef(thread_class);
}

void start_up(jvmtiEnv *env, JNIEnv *jni) {
  struct timespec ts;
  if (clock_getres(CLOCK_MONOTONIC, &ts) == 0 && clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    linux_clock_gettime = clock_gettime;
  }
  bind_tracker(env, jni);
  stackDepth = read_int_setting(jni, "stackDepth", kDefaultStackDepth, "128");
  samplingRatio = read_int_setting(jni, "samplingRatio", kDefaultSamplingRatio, "20000");
  // Read before the file opens, which starts the first period.
  flushSeconds = read_optional_int_setting(jni, "flushSeconds", 0);
  char *dir = read_string_setting(jni, "outputTraceDirectory");
  char *nubo = read_string_setting(jni, "outputNuboTrace");
  currentThreadIDField = find_field(jni, "currentThreadID", "J", "-1");
  threadNameField = find_field(jni, "threadName", "Ljava/lang/String;", "\"\"");
  bind_thread_get_id(jni);
  char *path = (dir != nullptr && nubo != nullptr) ? build_trace_path(dir, nubo) : nullptr;
  free(dir);
  free(nubo);
  if (path == nullptr) {
    report_error("Unable to build the trace file path: out of memory");
  } else {
    // The path stays allocated: the writer names it in its messages.
    open_trace_file(path);
  }
  append_header_records();
}

int64_t thread_id_of(JNIEnv *jni, jthread thread) {
  if (getIdMethod == nullptr || thread == nullptr) return -1;
  jlong id = jni->CallLongMethod(thread, getIdMethod);
  clear_exception(jni);
  return id;
}

bool reaches_max(const jvmtiStackInfo *info, jint count, jint max) {
  for (jint i = 0; i < count; ++i) {
    if (info[i].frame_count >= max) return true;
  }
  return false;
}

// Takes all stacks in one snapshot. Returns the error of the last call; on
// success *info and *count hold the snapshot.
jvmtiError take_stacks(jvmtiEnv *env, JNIEnv *jni, jvmtiStackInfo **info, jint *count) {
  jint max = kFirstMaxFrames;
  for (;;) {
    jvmtiError err = env->GetAllStackTraces(max, info, count);
    if (err != JVMTI_ERROR_NONE) return err;
    if (max >= kMaxFrames || !reaches_max(*info, *count, max)) return JVMTI_ERROR_NONE;
    for (jint i = 0; i < *count; ++i) jni->DeleteLocalRef((*info)[i].thread);
    // Memory the VM will not take back cannot be given back another way.
    ignore_result(env->Deallocate(reinterpret_cast<unsigned char *>(*info)));
    max = max > kMaxFrames / 16 ? kMaxFrames : max * 16;
  }
}

void deallocate(jvmtiEnv *env, void *p) {
  // Nothing else can be done with memory the VM will not take back.
  if (p != nullptr) ignore_result(env->Deallocate(static_cast<unsigned char *>(p)));
}

// Writes one thread's records. Returns false when the VM has entered its
// death phase meanwhile (JVMTI answers "wrong phase": the lookups of the
// rest of the pass would all fail) or the agent is being unloaded: the pass
// is then not worth finishing.
bool write_thread(jvmtiEnv *env, JNIEnv *jni, const jvmtiStackInfo &si) {
  bool flag = false;
  jvmtiThreadInfo ti;
  memset(&ti, 0, sizeof ti);
  jvmtiError info_err = env->GetThreadInfo(si.thread, &ti);
  if (info_err == JVMTI_ERROR_WRONG_PHASE) return false;
  if (info_err != JVMTI_ERROR_NONE) memset(&ti, 0, sizeof ti);
  if (ti.thread_group != nullptr) jni->DeleteLocalRef(ti.thread_group);
  if (ti.context_class_loader != nullptr) jni->DeleteLocalRef(ti.context_class_loader);
  int64_t id = thread_id_of(jni, si.thread);
  int32_t limit = si.frame_count < stackDepth ? si.frame_count : stackDepth;
  append_thread_record(si.frame_count, static_cast<uint32_t>(si.state), ti.name != nullptr ? ti.name : "", id);
  deallocate(env, ti.name);
  for (jint i = 0; i < si.frame_count; ++i) {
    // Beyond the written frames only the flag can change; once it is true
    // the rest of the stack cannot change the trace.
    if (i >= limit && flag) break;
    // Once the final flush is done the rest of the pass can reach no file;
    // the thread parks at once rather than keep running native code, which
    // the VM's exit would wait for.
    if (must_park()) return false;
    jmethodID method = si.frame_buffer[i].method;
    char *name = nullptr;
    jvmtiError err = env->GetMethodName(method, &name, nullptr, nullptr);
    if (err == JVMTI_ERROR_WRONG_PHASE) return false;
    if (err != JVMTI_ERROR_NONE) continue;
    jclass decl = nullptr;
    err = env->GetMethodDeclaringClass(method, &decl);
    if (err != JVMTI_ERROR_NONE) {
      deallocate(env, name);
      if (err == JVMTI_ERROR_WRONG_PHASE) return false;
      continue;
    }
    char *sig = nullptr;
    err = env->GetClassSignature(decl, &sig, nullptr);
    jni->DeleteLocalRef(decl);
    if (err != JVMTI_ERROR_NONE) {
      deallocate(env, name);
      if (err == JVMTI_ERROR_WRONG_PHASE) return false;
      continue;
    }
    if (i < limit) append_frame_record(name, sig);
    if (!flag && strstr(sig, kInstrumentationPattern) != nullptr) flag = true;
    deallocate(env, name);
    deallocate(env, sig);
  }
  append_flag_record(flag);
  return true;
}

// Gives back the snapshot: its thread references, then its array.
void release_stacks(jvmtiEnv *env, JNIEnv *jni, jvmtiStackInfo *info, jint count) {
  for (jint t = 0; t < count; ++t) jni->DeleteLocalRef(info[t].thread);
  deallocate(env, info);
}

void run_pass(jvmtiEnv *env, JNIEnv *jni) {
  // The snapshot's thread references are made outside the pass's local frame
  // and given back one by one. JDK 17 makes them on the VM thread, which takes
  // each handle block it adds from its own free list (always empty); popping a
  // frame that held them puts those blocks on this thread's free list, where
  // the VM thread never looks, so a frame around the snapshot would leak about
  // one block per 32 threads per pass. The base block chain is never popped
  // and the VM reuses its freed slots.
  jvmtiStackInfo *info = nullptr;
  jint count = 0;
  jvmtiError err = take_stacks(env, jni, &info, &count);
  if (err != JVMTI_ERROR_NONE) {
    if (err == JVMTI_ERROR_WRONG_PHASE) park_forever(env);
    return;
  }
  // The virtual threads mounted on the snapshot's carriers, taken before the
  // sample record, which counts them too.
  VirtualStacks vs = vthread_take_stacks(env, jni, info, count);
  // Room for the snapshots' threads plus the few references a thread's
  // record takes at a time (each is given back at once), which live in one
  // small local frame per pass.
  jint needed = count + vs.total + 16;
  if (needed > lastLocalCapacity) lastLocalCapacity = needed;
  if (jni->EnsureLocalCapacity(lastLocalCapacity) != JNI_OK) clear_exception(jni);
  if (jni->PushLocalFrame(16) != JNI_OK) {
    clear_exception(jni);
    vthread_release(env, jni, vs);
    release_stacks(env, jni, info, count);
    return;
  }

  int64_t threadID = kDefaultThreadID;
  if (currentThreadIDField != nullptr) {
    threadID = jni->GetStaticLongField(tracker, currentThreadIDField);
    clear_exception(jni);
  }
  jstring nameString = nullptr;
  const char *nameChars = nullptr;
  if (threadNameField != nullptr) {
    nameString = static_cast<jstring>(jni->GetStaticObjectField(tracker, threadNameField));
    clear_exception(jni);
    if (nameString != nullptr) {
      nameChars = jni->GetStringUTFChars(nameString, nullptr);
      clear_exception(jni);
    } else if (!threadNameNullReported) {
      threadNameNullReported = true;
      report_error("%s.threadName is null, using \"\"", kTrackerClass);
    }
  }
  int64_t time = timestamp_now();
  begin_pass();
  append_sample_record(count + vs.count, threadID, nameChars != nullptr ? nameChars : "", time);
  if (nameChars != nullptr) jni->ReleaseStringUTFChars(nameString, nameChars);

  for (jint t = 0; t < count + vs.count; ++t) {
    if (!write_thread(env, jni, t < count ? info[t] : vs.info[t - count])) {
      // The VM is dying: a pass whose lookups failed half-way would show
      // stacks with frames missing, so it is dropped, and the thread parks.
      discard_pass();
      deallocate(env, info);
      deallocate(env, vs.info);
      jni->PopLocalFrame(nullptr);
      park_forever(env);
    }
  }

  append_end_record(timestamp_now());
  jni->PopLocalFrame(nullptr);
  vthread_release(env, jni, vs);
  release_stacks(env, jni, info, count);
  handleBufferData();
}

}  // namespace

int64_t timestamp_now() {
  if (linux_clock_gettime != nullptr) {
    struct timespec ts;
    if (linux_clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
      return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) * 1000;
}

char *build_trace_path(const char *dir, const char *nubo) {
  static constexpr char kSuffix[] = "samplingOutput.txt";
  size_t nubo_len = strlen(nubo);
  // The name keeps all but the last ten bytes of nubo; a shorter nubo keeps
  // nothing of itself.
  size_t keep = nubo_len > 10 ? nubo_len - 10 : 0;
  size_t dir_len = strlen(dir);
  char *path = static_cast<char *>(calloc(dir_len + keep + sizeof kSuffix, 1));
  if (path == nullptr) return nullptr;
  memcpy(path, dir, dir_len);
  memcpy(path + dir_len, nubo, keep);
  memcpy(path + dir_len + keep, kSuffix, sizeof kSuffix);
  return path;
}

void JNICALL sampling_thread(jvmtiEnv *jvmti_env, JNIEnv *jni_env, void * /*arg*/) {
  start_up(jvmti_env, jni_env);
  for (;;) {
    if (samplingRatio != 0) {
      // rand() is never negative, so a negative ratio acts as its magnitude.
      int32_t pause = rand() % samplingRatio;
      usleep(static_cast<useconds_t>(pause));
    }
    if (must_park()) park_forever(jvmti_env);
    run_pass(jvmti_env, jni_env);
    if (must_park()) park_forever(jvmti_env);
  }
}
