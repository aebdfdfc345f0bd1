// The stacks of the virtual threads mounted on carriers (JDK 21 and later).
//
// A carrier's java.lang.Thread holds in its field "cont" the innermost
// continuation mounted on it, and a virtual thread's continuation holds its
// thread (captured by the continuation's task). After each snapshot of the
// platform threads, the pass reads that field of every thread it got,
// follows it to the virtual thread, and takes the stacks of those virtual
// threads in one GetThreadListStackTraces call. Nothing runs when a virtual
// thread mounts or unmounts: no event is enabled, so the application pays
// nothing between passes.
//
// On a VM without the field (JDK 17) nothing here is set up, and a pass
// takes no second snapshot.
#include <cstring>

#include "agent_state.h"

namespace {

// The most virtual threads one pass takes: one per carrier, and a VM runs a
// few hundred carriers at most. Carriers beyond this are left out of the pass.
constexpr jint kMaxMounted = 4096;
constexpr jint kMaxCompared = 256;
// Frames asked for first, and the most the trace allows, as for the platform
// snapshot.
constexpr jint kFirstMaxFrames = 2048;
constexpr jint kMaxFrames = 1100000;

constexpr char kVirtualContinuation[] = "Ljava/lang/VirtualThread$VThreadContinuation;";
constexpr char kVirtualThreadSig[] = "Ljava/lang/VirtualThread;";

// java.lang.Thread.cont; null where the VM has none (no virtual threads).
jfieldID threadContField;
// Continuation.parent and Continuation.target, found from the first
// continuation seen (the class is the VM's own and never unloads).
jfieldID contParentField;
jfieldID contTargetField;
// The continuation class of virtual threads, and the class of its task with
// the field that holds the thread: found from the first one seen, as global
// references that live as long as the VM.
jclass virtualContClass;
jclass taskClass;
jfieldID taskThreadField;
// Resolution failed in a way that will not change: sampling stays off.
bool resolutionFailed;

// The virtual threads found in the pass (local references), preallocated.
jthread mounted[kMaxMounted];

void clear_exception(JNIEnv *jni) {
  if (jni->ExceptionCheck()) jni->ExceptionClear();
}

void deallocate(jvmtiEnv *env, void *p) {
  // Nothing else can be done with memory the VM will not take back.
  if (p != nullptr) ignore_result(env->Deallocate(static_cast<unsigned char *>(p)));
}

// Finds Continuation.parent and .target from any continuation.
bool resolve_continuation_fields(JNIEnv *jni, jobject cont) {
  if (contParentField != nullptr) return true;
  jclass cls = jni->GetObjectClass(cont);
  if (cls == nullptr) {
    clear_exception(jni);
    return false;
  }
  jfieldID parent = jni->GetFieldID(cls, "parent", "Ljdk/internal/vm/Continuation;");
  clear_exception(jni);
  jfieldID target = jni->GetFieldID(cls, "target", "Ljava/lang/Runnable;");
  clear_exception(jni);
  jni->DeleteLocalRef(cls);
  if (parent == nullptr || target == nullptr) {
    resolutionFailed = true;
    return false;
  }
  contTargetField = target;
  contParentField = parent;
  return true;
}

// The field of the task class that holds the virtual thread: the one
// instance field of type VirtualThread (a lambda's or an inner class's
// captured variable, whatever its name in this JDK).
jfieldID find_thread_field(jvmtiEnv *env, JNIEnv *jni, jclass cls) {
  jint n = 0;
  jfieldID *fields = nullptr;
  if (env->GetClassFields(cls, &n, &fields) != JVMTI_ERROR_NONE) return nullptr;
  jfieldID found = nullptr;
  for (jint i = 0; i < n && found == nullptr; ++i) {
    char *name = nullptr;
    char *sig = nullptr;
    jint modifiers = 0;
    if (env->GetFieldName(cls, fields[i], &name, &sig, nullptr) == JVMTI_ERROR_NONE &&
        env->GetFieldModifiers(cls, fields[i], &modifiers) == JVMTI_ERROR_NONE && (modifiers & 0x0008) == 0 &&
        sig != nullptr && strcmp(sig, kVirtualThreadSig) == 0) {
      found = jni->GetFieldID(cls, name, sig);
      clear_exception(jni);
    }
    deallocate(env, name);
    deallocate(env, sig);
  }
  deallocate(env, fields);
  return found;
}

// Whether cont is a virtual thread's continuation; on first sight of one,
// keeps its class.
bool is_virtual_continuation(jvmtiEnv *env, JNIEnv *jni, jobject cont) {
  if (virtualContClass != nullptr) return jni->IsInstanceOf(cont, virtualContClass) == JNI_TRUE;
  jclass cls = jni->GetObjectClass(cont);
  if (cls == nullptr) {
    clear_exception(jni);
    return false;
  }
  char *sig = nullptr;
  bool yes = env->GetClassSignature(cls, &sig, nullptr) == JVMTI_ERROR_NONE && sig != nullptr &&
             strcmp(sig, kVirtualContinuation) == 0;
  deallocate(env, sig);
  if (yes) {
    virtualContClass = static_cast<jclass>(jni->NewGlobalRef(cls));
    if (virtualContClass == nullptr) yes = false;
  }
  jni->DeleteLocalRef(cls);
  return yes;
}

// The virtual thread of a virtual thread's continuation, as a local
// reference, or null.
jthread thread_of(jvmtiEnv *env, JNIEnv *jni, jobject cont) {
  jobject task = jni->GetObjectField(cont, contTargetField);
  if (task == nullptr) return nullptr;
  if (taskClass == nullptr) {
    jclass cls = jni->GetObjectClass(task);
    jfieldID field = cls != nullptr ? find_thread_field(env, jni, cls) : nullptr;
    if (field != nullptr) {
      taskClass = static_cast<jclass>(jni->NewGlobalRef(cls));
      if (taskClass != nullptr) taskThreadField = field;
    } else {
      resolutionFailed = true;
    }
    if (cls != nullptr) jni->DeleteLocalRef(cls);
    clear_exception(jni);
  }
  jthread thread = nullptr;
  // The class test keeps a field of one class from being read from another.
  if (taskThreadField != nullptr && jni->IsInstanceOf(task, taskClass) == JNI_TRUE) {
    thread = static_cast<jthread>(jni->GetObjectField(task, taskThreadField));
  }
  jni->DeleteLocalRef(task);
  return thread;
}

// The virtual thread mounted on carrier, or null. Walks out from the
// innermost continuation, since a virtual thread may run continuations of
// its own inside.
jthread mounted_on(jvmtiEnv *env, JNIEnv *jni, jthread carrier) {
  jobject cont = jni->GetObjectField(carrier, threadContField);
  while (cont != nullptr) {
    if (!resolve_continuation_fields(jni, cont)) break;
    if (is_virtual_continuation(env, jni, cont)) {
      jthread thread = thread_of(env, jni, cont);
      jni->DeleteLocalRef(cont);
      return thread;
    }
    jobject parent = jni->GetObjectField(cont, contParentField);
    jni->DeleteLocalRef(cont);
    cont = parent;
  }
  if (cont != nullptr) jni->DeleteLocalRef(cont);
  return nullptr;
}

bool seen_before(JNIEnv *jni, jint n, jthread thread) {
  // A thread that moved to another carrier between two reads is taken once.
  // The comparisons grow with the square of the carriers: beyond a few
  // hundred (far more than pools run) the rare duplicate is let through.
  if (n > kMaxCompared) return false;
  for (jint i = 0; i < n; ++i) {
    if (jni->IsSameObject(mounted[i], thread) == JNI_TRUE) return true;
  }
  return false;
}

bool reaches_max(const jvmtiStackInfo *info, jint count, jint max) {
  for (jint i = 0; i < count; ++i) {
    if (info[i].frame_count >= max) return true;
  }
  return false;
}

}  // namespace

void vthread_setup(jvmtiEnv * /*env*/, JNIEnv *jni) {
  jclass thread_class = jni->FindClass("java/lang/Thread");
  if (thread_class == nullptr) {
    clear_exception(jni);
    return;
  }
  threadContField = jni->GetFieldID(thread_class, "cont", "Ljdk/internal/vm/Continuation;");
  clear_exception(jni);  // no such field: a VM without virtual threads
  jni->DeleteLocalRef(thread_class);
}

VirtualStacks vthread_take_stacks(jvmtiEnv *env, JNIEnv *jni, const jvmtiStackInfo *platform, jint count) {
  VirtualStacks vs = {nullptr, 0, 0};
  if (threadContField == nullptr || resolutionFailed) return vs;
  // Room for the snapshot's references, then per carrier its mounted thread
  // and the stack entry's reference to it, and a few given back at once.
  jint per_pass = count < kMaxMounted ? count : kMaxMounted;
  if (jni->EnsureLocalCapacity(count + 2 * per_pass + 16) != JNI_OK) clear_exception(jni);
  jint n = 0;
  for (jint t = 0; t < count && n < kMaxMounted; ++t) {
    if (platform[t].thread == nullptr) continue;
    jthread thread = mounted_on(env, jni, platform[t].thread);
    if (thread == nullptr) continue;
    if (seen_before(jni, n, thread)) {
      jni->DeleteLocalRef(thread);
      continue;
    }
    mounted[n++] = thread;
  }
  if (n == 0) return vs;
  jint max = kFirstMaxFrames;
  jvmtiStackInfo *info = nullptr;
  for (;;) {
    jvmtiError err = env->GetThreadListStackTraces(n, mounted, max, &info);
    if (err != JVMTI_ERROR_NONE) {
      info = nullptr;
      break;
    }
    if (max >= kMaxFrames || !reaches_max(info, n, max)) break;
    // Asked again for more frames: the references in mounted are still needed.
    for (jint i = 0; i < n; ++i) {
      if (info[i].thread != mounted[i]) jni->DeleteLocalRef(info[i].thread);
    }
    deallocate(env, info);
    info = nullptr;
    max = max > kMaxFrames / 16 ? kMaxFrames : max * 16;
  }
  if (info == nullptr) {
    for (jint i = 0; i < n; ++i) jni->DeleteLocalRef(mounted[i]);
    return vs;
  }
  // The entries hold the references they were given (HotSpot) or new ones;
  // either way each entry's own is given back by the release.
  for (jint i = 0; i < n; ++i) {
    if (info[i].thread != mounted[i]) jni->DeleteLocalRef(mounted[i]);
  }
  // A thread that ended since it was found has no stack to show: such entries
  // go to the end, where only the release sees them.
  jint alive = 0;
  for (jint i = 0; i < n; ++i) {
    if ((info[i].state & JVMTI_THREAD_STATE_ALIVE) == 0) continue;
    if (i != alive) {
      jvmtiStackInfo tmp = info[alive];
      info[alive] = info[i];
      info[i] = tmp;
    }
    ++alive;
  }
  vs.info = info;
  vs.count = alive;
  vs.total = n;
  return vs;
}

void vthread_release(jvmtiEnv *env, JNIEnv *jni, VirtualStacks vs) {
  if (vs.info == nullptr) return;
  for (jint t = 0; t < vs.total; ++t) {
    if (vs.info[t].thread != nullptr) jni->DeleteLocalRef(vs.info[t].thread);
  }
  deallocate(env, vs.info);
}
