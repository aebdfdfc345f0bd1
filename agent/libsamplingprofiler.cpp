// Entry points of the agent: loading at start-up, VM initialisation, loading
// into a running VM (attach), unloading, and the presence method of
// zor.profiler.java.NativeSampling.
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
std::atomic<int32_t> agentLoaded;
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

// Everything the sampling thread needs, then the thread itself, with the VM
// live: at VM initialisation after Agent_OnLoad, or at once in
// Agent_OnAttach. Returns whether the sampling thread started.
static bool start_sampling(jvmtiEnv *env, JNIEnv *jni) {
  srand(static_cast<unsigned>(time(nullptr)));
  // Kept from an earlier attempt whose thread did not start.
  if (state_compress == nullptr || compressed == nullptr) {
    void *state = agent_malloc(kCompressStateSize);
    void *block = state != nullptr ? agent_malloc(kBlockCapacity) : nullptr;
    if (state == nullptr || block == nullptr) {
      // Without these no flush could work: no sampling thread, no trace file.
      free(state);
      report_error("Unable to allocate the compression buffers, sampling disabled");
      return false;
    }
    state_compress = static_cast<compress_state *>(state);
    compressed = static_cast<unsigned char *>(block);
  }
  bool held = trace_lock();
  clear_buffer();  // all bytes zero, bufferPosition 0
  shutdownFlag.store(0);
  charSize = 1;
  trace_unlock(held);
  vthread_setup(env, jni);
  jthread thread = alloc_thread(jni);
  jvmtiError err = env->RunAgentThread(thread, sampling_thread, nullptr, JVMTI_THREAD_MAX_PRIORITY);
  if (err != JVMTI_ERROR_NONE) {
    report_error("RunAgentProc failed, err=%d", err);
    return false;
  }
  return true;
}

static void JNICALL vm_init(jvmtiEnv *jvmti_env, JNIEnv *jni_env, jthread /*thread*/) {
  // After a failure, reported by start_sampling, the VM runs on without sampling.
  ignore_result(start_sampling(jvmti_env, jni_env));
}

// The first stage of both entry points: the environment, the capability and
// the raw monitor. Loading at start-up also registers vm_init for the VM's
// initialisation; a live VM has passed it, so attaching registers nothing.
static jint load_agent(JavaVM *vm, bool live) {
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
  if (!live) {
    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = vm_init;
    // A failure of either leaves the agent loaded but never started: loading
    // goes on silently and vm_init does not run.
    ignore_result(jvmti->SetEventCallbacks(&callbacks, kCallbacksSize));
    ignore_result(jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr));
  }
  err = jvmti->CreateRawMonitor("lock", &lock);
  if (err != JVMTI_ERROR_NONE) {
    report_error("Unable to create raw monitor: %d", err);
    return JNI_ERR;
  }
  return JNI_OK;
}

// The library's state is one per process, so a second load of it (a second
// -agentpath, or an attach to a JVM that has it already) must not start a
// second sampler on the same buffer and file.
static bool claim_agent() {
  if (agentLoaded.exchange(1) == 0) return true;
  report_error("the sampling agent is already loaded in this JVM; this load starts no second sampler");
  return false;
}

SP_EXPORT jint JNICALL Agent_OnLoad(JavaVM *vm, char * /*options*/, void * /*reserved*/) {
  // A second -agentpath of this library does not stop the VM: the first one samples.
  if (!claim_agent()) return JNI_OK;
  return load_agent(vm, false);
}

// Loading into a running VM (jcmd PID JVMTI.agent_load, the attach API): both
// stages at once. A failure returns JNI_ERR, which the VM reports to the tool
// that loaded the agent, and a later attach may try again.
SP_EXPORT jint JNICALL Agent_OnAttach(JavaVM *vm, char * /*options*/, void * /*reserved*/) {
  if (!claim_agent()) return JNI_ERR;
  if (load_agent(vm, true) != JNI_OK) {
    agentLoaded.store(0);
    return JNI_ERR;
  }
  JNIEnv *jni = nullptr;
  jint res = vm->GetEnv(reinterpret_cast<void **>(&jni), JNI_VERSION_1_6);
  if (res != JNI_OK) {
    report_error("Unable to get the JNIEnv, GetEnv failed, error=%d", res);
    agentLoaded.store(0);
    return JNI_ERR;
  }
  // The attaching thread lives on: the references made here go with a frame.
  if (jni->PushLocalFrame(8) != JNI_OK) {
    jni->ExceptionClear();
    agentLoaded.store(0);
    report_error("Unable to start the sampling thread: no room for local references");
    return JNI_ERR;
  }
  bool started = start_sampling(jvmti, jni);
  jni->PopLocalFrame(nullptr);
  if (!started) {
    agentLoaded.store(0);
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
