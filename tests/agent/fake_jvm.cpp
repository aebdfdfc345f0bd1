/*
 * Stands in for a JVM by filling the JNI, JVMTI and invocation tables with small functions that
 * share one static FakeJvm. A test calls reset_fake, sets the results it wants and passes on the
 * fake's vm, jvmti_env or jni. Calls through those tables land here, mostly note their arguments
 * or a count in the_fake, and return the chosen or a fixed result for the test to check.
 */
#include "fake_jvm.h"

#include <pthread.h>

#include <cstdarg>
#include <cstring>

namespace sptest {
namespace {

FakeJvm the_fake;
// Recursive, because a thread that owns a JVMTI raw monitor may enter it again. It lives outside
// FakeJvm, so reset_fake leaves its lock state alone.
pthread_mutex_t monitor = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
_jrawMonitorID *const kMonitor = reinterpret_cast<_jrawMonitorID *>(0x10);

jint JNICALL get_env(JavaVM *, void **penv, jint version) {
  ++the_fake.get_env_calls;
  // A JVMTI version has both of these bits set: 0x30010200 goes on to the JVMTI branch, 0x00010006
  // is answered here. get_env_calls counts both kinds.
  if ((version & 0x30000000) != 0x30000000) {  // a JNI version
    if (the_fake.get_jni_env != JNI_OK) return the_fake.get_jni_env;
    *penv = &the_fake.jni;
    return JNI_OK;
  }
  the_fake.get_env_version = version;
  if (the_fake.get_env != JNI_OK) return the_fake.get_env;
  *penv = &the_fake.jvmti_env;
  return JNI_OK;
}

jvmtiError JNICALL get_capabilities(jvmtiEnv *, jvmtiCapabilities *) { return the_fake.get_capabilities; }

jvmtiError JNICALL add_capabilities(jvmtiEnv *, const jvmtiCapabilities *caps) {
  ++the_fake.add_capabilities_calls;
  the_fake.added = *caps;
  return the_fake.add_capabilities;
}

jvmtiError JNICALL set_event_callbacks(jvmtiEnv *, const jvmtiEventCallbacks *cb, jint size) {
  the_fake.callbacks_size = size;
  // The copy is capped at the size of the table, while callbacks_size keeps the size as passed.
  memcpy(&the_fake.callbacks, cb, size < jint(sizeof the_fake.callbacks) ? size : sizeof the_fake.callbacks);
  return the_fake.set_event_callbacks;
}

jvmtiError JNICALL set_notification(jvmtiEnv *, jvmtiEventMode mode, jvmtiEvent event, jthread thread, ...) {
  ++the_fake.notification_calls;
  the_fake.notification_mode = mode;
  the_fake.notification_event = event;
  the_fake.notification_thread = thread;
  return the_fake.set_notification;
}

jvmtiError JNICALL create_raw_monitor(jvmtiEnv *, const char *name, jrawMonitorID *id) {
  // Copying at most 31 bytes leaves the last one at the zero from reset_fake, so a longer name is
  // cut but still terminated.
  strncpy(the_fake.monitor_name, name, sizeof the_fake.monitor_name - 1);
  if (the_fake.create_raw_monitor != JVMTI_ERROR_NONE) return the_fake.create_raw_monitor;
  *id = kMonitor;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL raw_monitor_enter(jvmtiEnv *, jrawMonitorID id) {
  if (id != kMonitor) return JVMTI_ERROR_INVALID_MONITOR;
  pthread_mutex_lock(&monitor);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL raw_monitor_exit(jvmtiEnv *, jrawMonitorID id) {
  if (id != kMonitor) return JVMTI_ERROR_INVALID_MONITOR;
  pthread_mutex_unlock(&monitor);
  return JVMTI_ERROR_NONE;
}

// Only records the start function; no thread runs unless the test calls started itself.
jvmtiError JNICALL run_agent_thread(jvmtiEnv *, jthread thread, jvmtiStartFunction fn, const void *, jint priority) {
  ++the_fake.run_agent_thread_calls;
  the_fake.started_thread = thread;
  the_fake.started = fn;
  the_fake.priority = priority;
  return the_fake.run_agent_thread;
}

jclass JNICALL find_class(JNIEnv *, const char *) { return reinterpret_cast<jclass>(0x20); }
jmethodID JNICALL get_method_id(JNIEnv *, jclass, const char *, const char *) {
  return reinterpret_cast<jmethodID>(0x30);
}
jobject JNICALL new_object_v(JNIEnv *, jclass, jmethodID, va_list) { return reinterpret_cast<jobject>(0x40); }
// A VM without virtual threads: java.lang.Thread has no field "cont".
jfieldID JNICALL get_field_id(JNIEnv *, jclass, const char *, const char *) { return nullptr; }
void JNICALL delete_local_ref(JNIEnv *, jobject) {}
jint JNICALL push_local_frame(JNIEnv *, jint) {
  // A refused push creates no frame and is not counted, so balanced code ends with equal push and
  // pop counts.
  if (the_fake.push_local_frame != JNI_OK) return the_fake.push_local_frame;
  ++the_fake.push_local_frame_calls;
  return JNI_OK;
}
jobject JNICALL pop_local_frame(JNIEnv *, jobject) {
  ++the_fake.pop_local_frame_calls;
  return nullptr;
}
void JNICALL exception_clear(JNIEnv *) {}
jboolean JNICALL exception_check(JNIEnv *) { return JNI_FALSE; }

}  // namespace

FakeJvm &fake() { return the_fake; }

FakeJvm &reset_fake() {
  // This clears the function tables too, so they are filled after it, and an entry not assigned
  // below stays null. The object keeps its address, so references from earlier calls remain valid.
  the_fake = FakeJvm();
  FakeJvm &f = the_fake;
  f.vm_functions.GetEnv = get_env;
  f.vm.functions = &f.vm_functions;
  f.jvmti_functions.GetCapabilities = get_capabilities;
  f.jvmti_functions.AddCapabilities = add_capabilities;
  f.jvmti_functions.SetEventCallbacks = set_event_callbacks;
  f.jvmti_functions.SetEventNotificationMode = set_notification;
  f.jvmti_functions.CreateRawMonitor = create_raw_monitor;
  f.jvmti_functions.RawMonitorEnter = raw_monitor_enter;
  f.jvmti_functions.RawMonitorExit = raw_monitor_exit;
  f.jvmti_functions.RunAgentThread = run_agent_thread;
  f.jvmti_env.functions = &f.jvmti_functions;
  f.jni_functions.FindClass = find_class;
  f.jni_functions.GetMethodID = get_method_id;
  f.jni_functions.NewObjectV = new_object_v;
  f.jni_functions.GetFieldID = get_field_id;
  f.jni_functions.DeleteLocalRef = delete_local_ref;
  f.jni_functions.PushLocalFrame = push_local_frame;
  f.jni_functions.PopLocalFrame = pop_local_frame;
  f.jni_functions.ExceptionClear = exception_clear;
  f.jni_functions.ExceptionCheck = exception_check;
  f.jni.functions = &f.jni_functions;
  return f;
}

}  // namespace sptest
