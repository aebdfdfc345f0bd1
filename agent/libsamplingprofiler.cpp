// Entry points of the agent: loading, VM initialisation, unloading, and the
// presence method of zor.profiler.java.NativeSampling.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "agent_state.h"

jvmtiEnv *jvmti;
jrawMonitorID lock;
compress_state *state_compress;
unsigned char *compressed;
std::atomic<int32_t> shutdownFlag;
std::atomic<int32_t> unloadStarted;
void *(*agent_malloc)(size_t) = malloc;

namespace {

// JVMTI 1.1.102.
constexpr jint kJvmtiVersion = 0x30010166;
// The callbacks record as the agent declares it: the 35 entries for events 50
// to 84. Newer headers declare more; those stay zero.
constexpr jint kCallbacksSize = 280;

}  // namespace

void report_error(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof text) {
    fprintf(stderr, "ERROR: %s\n", text);
    return;
  }
  // A text too long for the stack buffer (a long path): written in pieces,
  // under the stream's lock.
  flockfile(stderr);
  fputs("ERROR: ", stderr);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  funlockfile(stderr);
}

bool trace_lock() {
  if (jvmti == nullptr || lock == nullptr) return false;
  return jvmti->RawMonitorEnter(lock) == JVMTI_ERROR_NONE;
}

void trace_unlock(bool held) {
  if (!held) return;
  // Nothing to undo: the monitor was entered by this thread in trace_lock.
  ignore_result(jvmti->RawMonitorExit(lock));
}

// A new, unstarted java.lang.Thread for the agent thread, as a local
// reference; null (with no exception pending) if it cannot be made.
static jthread alloc_thread(JNIEnv *env) {
  jclass cls = env->FindClass("java/lang/Thread");
  if (cls == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID init = env->GetMethodID(cls, "<init>", "()V");
  if (init == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jthread thread = env->NewObject(cls, init);
  if (thread == nullptr) env->ExceptionClear();
  return thread;
}

static void JNICALL vm_init(jvmtiEnv *jvmti_env, JNIEnv *jni_env, jthread /*thread*/) {
  srand(static_cast<unsigned>(time(nullptr)));
  void *state = agent_malloc(kCompressStateSize);
  void *block = state != nullptr ? agent_malloc(kBlockCapacity) : nullptr;
  if (state == nullptr || block == nullptr) {
    // Without these no flush could work: no sampling thread, no trace file.
    free(state);
    report_error("Unable to allocate the compression buffers, sampling disabled");
    return;
  }
  state_compress = static_cast<compress_state *>(state);
  compressed = static_cast<unsigned char *>(block);
  bool held = trace_lock();
  clear_buffer();  // all bytes zero, bufferPosition 0
  shutdownFlag.store(0);
  charSize = 1;
  trace_unlock(held);
  vthread_setup(jvmti_env, jni_env);
  jthread thread = alloc_thread(jni_env);
  jvmtiError err = jvmti_env->RunAgentThread(thread, sampling_thread, nullptr, JVMTI_THREAD_MAX_PRIORITY);
  if (err != JVMTI_ERROR_NONE) report_error("RunAgentProc failed, err=%d", err);
}

SP_EXPORT jint JNICALL Agent_OnLoad(JavaVM *vm, char * /*options*/, void * /*reserved*/) {
  jint res = vm->GetEnv(reinterpret_cast<void **>(&jvmti), kJvmtiVersion);
  if (res != JNI_OK) {
    report_error("Unable to create jvmtiEnv, GetEnv failed, error=%d", res);
    return JNI_ERR;
  }
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  jvmtiError err = jvmti->GetCapabilities(&caps);
  if (err != JVMTI_ERROR_NONE) report_error("GetCapabilities failed, error=%d", err);
  caps.can_generate_garbage_collection_events = 1;
  err = jvmti->AddCapabilities(&caps);
  if (err != JVMTI_ERROR_NONE) {
    report_error("AddCapabilities failed, error=%d", err);
    return JNI_ERR;
  }
  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.VMInit = vm_init;
  // A failure of either leaves the agent loaded but never started: loading
  // goes on silently and vm_init does not run.
  ignore_result(jvmti->SetEventCallbacks(&callbacks, kCallbacksSize));
  ignore_result(jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr));
  err = jvmti->CreateRawMonitor("lock", &lock);
  if (err != JVMTI_ERROR_NONE) {
    report_error("Unable to create raw monitor: %d", err);
    return JNI_ERR;
  }
  return JNI_OK;
}

// The final flush and the close run under the lock, which the sampling thread
// holds only for an append or a flush, so this waits at most for one flush.
SP_EXPORT void JNICALL Agent_OnUnload(JavaVM * /*vm*/) {
  unloadStarted.store(1, std::memory_order_release);
  bool held = trace_lock();
  if (foutput == nullptr) {
    trace_unlock(held);
    return;
  }
  shutdownFlag.store(1, std::memory_order_release);
  handleBufferData();
  fclose(foutput);
  foutput = nullptr;
  trace_unlock(held);
}

SP_EXPORT void JNICALL Java_zor_profiler_java_NativeSampling_testPresenceNative(JNIEnv * /*env*/, jclass /*cls*/) {}
