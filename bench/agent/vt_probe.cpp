// Probes of the ways an agent can learn which virtual threads run, for the
// virtual-thread benchmark. Each mode does only what its mechanism needs,
// with empty callbacks, so the figures show the mechanism's own cost:
//   bare        GetEnv only (a JVMTI environment exists)
//   mount       the VM's VirtualThreadMount/VirtualThreadUnmount extension
//               events enabled, with empty callbacks
//   startend    can_support_virtual_threads and the VirtualThreadStart/End
//               events enabled, with empty callbacks
//   containers  an agent thread that, every 10 ms, lists all threads of the
//               JDK's thread containers through JNI and reads each one's
//               carrier field; prints the median time of one listing at unload
// Built against JDK 25's headers; the option string is the mode.
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

jvmtiEnv *env;
std::atomic<bool> unloading;
// The listing thread stops at this count. With at least 10 ms between listings, that is no sooner
// than 1000 s into the run.
constexpr int kMaxListings = 100000;
int64_t listing_ns[kMaxListings];
long listed_threads[kMaxListings];
int listings;

int64_t now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Variadic because JVMTI declares extension event callbacks as taking the environment and then
// arguments that depend on the event.
void JNICALL on_mount(jvmtiEnv *, ...) {}
void JNICALL on_vthread(jvmtiEnv *, JNIEnv *, jthread) {}

// Extension events have no constants in jvmti.h, so they are found by searching the ids the VM
// reports. Setting a callback also enables the event, so no SetEventNotificationMode call follows.
bool enable_mount_events() {
  jint n = 0;
  jvmtiExtensionEventInfo *events = nullptr;
  if (env->GetExtensionEvents(&n, &events) != JVMTI_ERROR_NONE) return false;
  int enabled = 0;
  for (jint i = 0; i < n; ++i) {
    const char *id = events[i].id;
    if (strstr(id, "VirtualThreadMount") == nullptr && strstr(id, "VirtualThreadUnmount") == nullptr) continue;
    if (env->SetExtensionEventCallback(events[i].extension_event_index, on_mount) == JVMTI_ERROR_NONE) ++enabled;
  }
  // Both events must be on. A VM that offers only one of them, or neither, fails the mode rather
  // than giving a figure for half the mechanism.
  return enabled == 2;
}

// The virtual thread start and end events can't be enabled without this capability, so
// enable_start_end asks for it first.
bool add_vthread_capability() {
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  caps.can_support_virtual_threads = 1;
  return env->AddCapabilities(&caps) == JVMTI_ERROR_NONE;
}

bool enable_start_end() {
  if (!add_vthread_capability()) return false;
  jvmtiEventCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.VirtualThreadStart = on_vthread;
  cb.VirtualThreadEnd = on_vthread;
  if (env->SetEventCallbacks(&cb, sizeof cb) != JVMTI_ERROR_NONE) return false;
  // A null thread enables the event for all threads. The second call is made only if the first
  // succeeded.
  return env->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VIRTUAL_THREAD_START, nullptr) == JVMTI_ERROR_NONE &&
         env->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VIRTUAL_THREAD_END, nullptr) == JVMTI_ERROR_NONE;
}

// Classes and IDs that containers_thread resolves once and each listing reuses. The classes are
// local references made outside the per-listing frame, so they survive its pop but are valid on
// that thread only.
struct Jni {
  jclass containers, container, stream, vthread;
  jmethodID root, children, threads, to_array;
  jfieldID carrier;
};

// Returns true if an exception was pending, and clears it. Most JNI functions must not be called
// with one pending, so callers also use the result to drop whatever the failed call returned.
bool clear(JNIEnv *jni) {
  if (!jni->ExceptionCheck()) return false;
  jni->ExceptionClear();
  return true;
}

// Lists the threads of container and of its children; counts those with a
// carrier (mounted virtual threads).
long list_container(JNIEnv *jni, const Jni &j, jobject container, long *mounted) {
  // Counts every array element, platform threads included; only *mounted is limited to virtual
  // threads. A container with 3 threads and two childless children holding 2 and 5 returns 10.
  long n = 0;
  // toArray turns the stream into a fixed array, so the loop works on a snapshot while threads
  // come and go.
  jobject s = jni->CallObjectMethod(container, j.threads);
  jobjectArray a = s != nullptr ? static_cast<jobjectArray>(jni->CallObjectMethod(s, j.to_array)) : nullptr;
  if (clear(jni)) a = nullptr;
  if (a != nullptr) {
    jsize len = jni->GetArrayLength(a);
    for (jsize i = 0; i < len; ++i) {
      jobject t = jni->GetObjectArrayElement(a, i);
      // The carrier field ID belongs to VirtualThread, so reading it from an object of another
      // class would be invalid.
      if (t != nullptr && jni->IsInstanceOf(t, j.vthread)) {
        jobject c = jni->GetObjectField(t, j.carrier);
        if (c != nullptr) ++*mounted;
        jni->DeleteLocalRef(c);
      }
      clear(jni);
      // Deleted per element so that the number of live references does not grow with the number of
      // threads, which may far exceed the 64 the local frame asked for.
      jni->DeleteLocalRef(t);
      ++n;
    }
  }
  jni->DeleteLocalRef(a);
  jni->DeleteLocalRef(s);
  // Reached even if listing this container's own threads threw, so one failure does not hide the
  // subtree below it.
  jobject cs = jni->CallObjectMethod(container, j.children);
  jobjectArray ca = cs != nullptr ? static_cast<jobjectArray>(jni->CallObjectMethod(cs, j.to_array)) : nullptr;
  if (clear(jni)) ca = nullptr;
  if (ca != nullptr) {
    jsize len = jni->GetArrayLength(ca);
    for (jsize i = 0; i < len; ++i) {
      jobject c = jni->GetObjectArrayElement(ca, i);
      // Each level keeps its own array and stream references until its children are done, so live
      // references grow with the depth of the tree, not its size.
      if (c != nullptr) n += list_container(jni, j, c, mounted);
      jni->DeleteLocalRef(c);
    }
  }
  jni->DeleteLocalRef(ca);
  jni->DeleteLocalRef(cs);
  return n;
}

void JNICALL containers_thread(jvmtiEnv *, JNIEnv *jni, void *) {
  Jni j{};
  j.containers = jni->FindClass("jdk/internal/vm/ThreadContainers");
  j.container = jni->FindClass("jdk/internal/vm/ThreadContainer");
  j.stream = jni->FindClass("java/util/stream/Stream");
  jclass vt = jni->FindClass("java/lang/VirtualThread");
  if (clear(jni) || !j.containers || !j.container || !j.stream || !vt) return;
  j.vthread = vt;
  j.root = jni->GetStaticMethodID(j.containers, "root", "()Ljdk/internal/vm/ThreadContainer;");
  j.children = jni->GetMethodID(j.container, "children", "()Ljava/util/stream/Stream;");
  j.threads = jni->GetMethodID(j.container, "threads", "()Ljava/util/stream/Stream;");
  j.to_array = jni->GetMethodID(j.stream, "toArray", "()[Ljava/lang/Object;");
  j.carrier = jni->GetFieldID(vt, "carrierThread", "Ljava/lang/Thread;");
  // If any method or field is not found, the thread ends before its first listing, and
  // Agent_OnUnload then prints nothing.
  if (clear(jni)) return;
  while (!unloading.load() && listings < kMaxListings) {
    // The sleep lies outside the timed part, so listings start 10 ms plus the length of one
    // listing apart.
    usleep(10000);
    if (jni->PushLocalFrame(64) != JNI_OK) return;
    int64_t t0 = now();
    long mounted = 0;
    // Fetching the root is part of the measured time, as a sampler would have to do it too on each
    // pass.
    jobject root = jni->CallStaticObjectMethod(j.containers, j.root);
    long n = root != nullptr ? list_container(jni, j, root, &mounted) : 0;
    listing_ns[listings] = now() - t0;
    // Both arrays are written at the same index before it advances, so listings counts only
    // entries filled in both.
    listed_threads[listings++] = n;
    clear(jni);
    jni->PopLocalFrame(nullptr);
  }
}

// The container walk needs JNI, so it can't start from Agent_OnLoad; only the containers mode
// registers this callback.
void JNICALL vm_init(jvmtiEnv *jvmti, JNIEnv *jni, jthread) {
  jclass cls = jni->FindClass("java/lang/Thread");
  jmethodID init = cls ? jni->GetMethodID(cls, "<init>", "()V") : nullptr;
  jobject t = init ? jni->NewObject(cls, init) : nullptr;
  if (t == nullptr || jvmti->RunAgentThread(t, containers_thread, nullptr, JVMTI_THREAD_NORM_PRIORITY) != 0)
    fprintf(stderr, "vt_probe: no agent thread\n");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) jint JNICALL Agent_OnLoad(JavaVM *vm, char *options, void *) {
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JVMTI_VERSION_1_1) != JNI_OK) return JNI_ERR;
  // With no option string the mode is bare. Bare matches none of the comparisons below, so the
  // environment from GetEnv is all that is set up.
  const char *mode = options ? options : "bare";
  bool ok = true;
  if (strcmp(mode, "mount") == 0) ok = enable_mount_events();
  if (strcmp(mode, "startend") == 0) ok = enable_start_end();
  if (strcmp(mode, "containers") == 0) {
    jvmtiEventCallbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.VMInit = vm_init;
    ok = env->SetEventCallbacks(&cb, sizeof cb) == JVMTI_ERROR_NONE &&
         env->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) == JVMTI_ERROR_NONE;
  }
  if (!ok) fprintf(stderr, "vt_probe: mode %s could not be set up\n", mode);
  // JNI_ERR makes the VM give up at startup, so a mode that could not be set up never yields a
  // figure.
  return ok ? JNI_OK : JNI_ERR;
}

extern "C" __attribute__((visibility("default"))) void JNICALL Agent_OnUnload(JavaVM *) {
  unloading.store(true);
  // True in the modes that run no listing thread, which therefore print nothing here.
  if (listings == 0) return;
  // Sorting breaks the pairing with listed_threads. That does no harm, as only the maximum is
  // taken from the other array.
  std::sort(listing_ns, listing_ns + listings);
  long most = *std::max_element(listed_threads, listed_threads + listings);
  printf("probe-listings %d\nprobe-listing-median-us %.1f\nprobe-listed-threads %ld\n", listings,
         listing_ns[listings / 2] / 1000.0, most);
  fflush(stdout);
}
