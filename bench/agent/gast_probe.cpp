// A bare sampling loop, the anchor of the agent benchmark: a JVMTI agent
// thread that sleeps rand() % ratio microseconds and then takes all stacks
// with GetAllStackTraces (at most 2048 frames), optionally looking up each
// frame's method name, declaring class and class signature as the profiler
// does, but writing nothing. At unload it prints how many calls it made and
// the median time of GetAllStackTraces alone.
// Options: "ratio=N,lookups=0|1".
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

jvmtiEnv *env;
// Each sleep is drawn from 0 to ratio - 1 microseconds, so 2000 gives pauses of about 1 ms on
// average.
int ratio = 2000;
bool lookups = false;
std::atomic<bool> unloading;
// The sample arrays have a fixed size, so the loop records without allocating. Once 200,000 calls
// are stored, call_ns takes no more entries, while stacks and last_call go on being updated.
constexpr int kMaxCalls = 200000;
int64_t call_ns[kMaxCalls];
int64_t lookup_ns[kMaxCalls];
int calls;
long stacks;
int64_t first_call, last_call;

int64_t now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void JNICALL probe_thread(jvmtiEnv *jvmti, JNIEnv *jni, void *) {
  while (!unloading.load()) {
    usleep(useconds_t(rand() % ratio));
    // GetAllStackTraces hands back a local reference for each thread. This thread never returns to
    // Java between passes, so without a frame to pop those references would pile up.
    if (jni->PushLocalFrame(64) != JNI_OK) return;
    jvmtiStackInfo *info = nullptr;
    jint count = 0;
    int64_t t0 = now();
    jvmtiError err = jvmti->GetAllStackTraces(2048, &info, &count);
    int64_t t1 = now();
    if (err != JVMTI_ERROR_NONE) {
      jni->PopLocalFrame(nullptr);
      // The wrong phase means the VM is no longer live, so retrying is pointless and the thread
      // goes on to park. Other errors just skip this pass.
      if (err == JVMTI_ERROR_WRONG_PHASE) break;
      continue;
    }
    if (calls < kMaxCalls) call_ns[calls++] = t1 - t0;
    // Zero marks "not set yet". The printed span runs from the start of the first successful call
    // to the end of the last.
    if (first_call == 0) first_call = t0;
    last_call = t1;
    stacks += count;
    int64_t l0 = now();
    if (lookups) {
      for (jint t = 0; t < count; ++t) {
        for (jint i = 0; i < info[t].frame_count; ++i) {
          char *name = nullptr, *sig = nullptr;
          jclass decl = nullptr;
          if (jvmti->GetMethodName(info[t].frame_buffer[i].method, &name, nullptr, nullptr) != JVMTI_ERROR_NONE)
            continue;
          if (jvmti->GetMethodDeclaringClass(info[t].frame_buffer[i].method, &decl) == JVMTI_ERROR_NONE) {
            if (jvmti->GetClassSignature(decl, &sig, nullptr) == JVMTI_ERROR_NONE)
              jvmti->Deallocate(reinterpret_cast<unsigned char *>(sig));
            // Freed per frame of the stack, since one pass can look up thousands of frames and
            // would otherwise hold a class reference for each until the pop.
            jni->DeleteLocalRef(decl);
          }
          jvmti->Deallocate(reinterpret_cast<unsigned char *>(name));
        }
      }
    }
    if (calls <= kMaxCalls) lookup_ns[calls - 1] = now() - l0;
    // One Deallocate is enough: JVMTI returns the thread records and their frame buffers as a
    // single allocation.
    jvmti->Deallocate(reinterpret_cast<unsigned char *>(info));
    jni->PopLocalFrame(nullptr);
  }
  // Nothing notifies this monitor, so the thread stays here instead of returning; the loop waits
  // again if a wait ends early.
  jrawMonitorID m;
  if (jvmti->CreateRawMonitor("park", &m) == JVMTI_ERROR_NONE && jvmti->RawMonitorEnter(m) == JVMTI_ERROR_NONE)
    for (;;) jvmti->RawMonitorWait(m, 0);
}

// Runs at VMInit because creating a Thread object and calling RunAgentThread both need a live VM.
// A null from any step skips the later ones and ends in the message.
void JNICALL vm_init(jvmtiEnv *jvmti, JNIEnv *jni, jthread) {
  jclass cls = jni->FindClass("java/lang/Thread");
  jmethodID init = cls ? jni->GetMethodID(cls, "<init>", "()V") : nullptr;
  jobject t = init ? jni->NewObject(cls, init) : nullptr;
  if (t == nullptr || jvmti->RunAgentThread(t, probe_thread, nullptr, JVMTI_THREAD_MAX_PRIORITY) != JVMTI_ERROR_NONE)
    fprintf(stderr, "probe: cannot start its thread\n");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) jint JNICALL Agent_OnLoad(JavaVM *vm, char *options, void *) {
  if (options) {
    const char *r = strstr(options, "ratio=");
    if (r) ratio = atoi(r + 6);
    lookups = strstr(options, "lookups=1") != nullptr;
  }
  // rand() % 0 is undefined. atoi also gives 0 for a value that isn't a number, and 1 then means
  // no sleep at all.
  if (ratio == 0) ratio = 1;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JVMTI_VERSION_1_1) != JNI_OK) return JNI_ERR;
  jvmtiEventCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.VMInit = vm_init;
  if (env->SetEventCallbacks(&cb, sizeof cb) != JVMTI_ERROR_NONE) return JNI_ERR;
  if (env->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) != JVMTI_ERROR_NONE) return JNI_ERR;
  return JNI_OK;
}

extern "C" __attribute__((visibility("default"))) void JNICALL Agent_OnUnload(JavaVM *) {
  unloading.store(true);
  int n = std::min(calls, kMaxCalls);
  // Sorting puts the median at n / 2, the upper of the two middle values for an even n: index 2 of
  // 4.
  std::sort(call_ns, call_ns + n);
  std::sort(lookup_ns, lookup_ns + n);
  printf("probe_lookup_median_ns %lld\n", n ? static_cast<long long>(lookup_ns[n / 2]) : 0LL);
  printf("probe_calls %d\nprobe_stacks %ld\nprobe_span_ns %lld\nprobe_gast_median_ns %lld\n", n, stacks,
         static_cast<long long>(last_call - first_call), n ? static_cast<long long>(call_ns[n / 2]) : 0LL);
  fflush(stdout);
}
