// A fake JavaVM, JVMTI environment and JNIEnv for the agent's unit tests:
// function tables of our own whose results a test sets, and which record
// what the agent asked of them.
#ifndef SP_TESTS_AGENT_FAKE_JVM_H
#define SP_TESTS_AGENT_FAKE_JVM_H

#include <jni.h>
#include <jvmti.h>

namespace sptest {

struct FakeJvm {
  // Results the fake returns.
  jint get_env = JNI_OK;      // of a JVMTI environment
  jint get_jni_env = JNI_OK;  // of a JNIEnv (Agent_OnAttach)
  jint push_local_frame = JNI_OK;
  jvmtiError get_capabilities = JVMTI_ERROR_NONE;
  jvmtiError add_capabilities = JVMTI_ERROR_NONE;
  jvmtiError set_event_callbacks = JVMTI_ERROR_NONE;
  jvmtiError set_notification = JVMTI_ERROR_NONE;
  jvmtiError create_raw_monitor = JVMTI_ERROR_NONE;
  jvmtiError run_agent_thread = JVMTI_ERROR_NONE;
  // What the agent asked.
  jint get_env_version = 0;  // of the last JVMTI GetEnv
  int get_env_calls = 0;
  int push_local_frame_calls = 0, pop_local_frame_calls = 0;  // frames pushed, frames popped
  int add_capabilities_calls = 0;
  jvmtiCapabilities added{};
  jvmtiEventCallbacks callbacks{};
  jint callbacks_size = -1;
  int notification_calls = 0;
  jvmtiEventMode notification_mode{};
  jvmtiEvent notification_event{};
  jthread notification_thread = reinterpret_cast<jthread>(1);
  char monitor_name[32] = {};
  int run_agent_thread_calls = 0;
  jvmtiStartFunction started = nullptr;
  jint priority = -1;
  jthread started_thread = nullptr;

  jvmtiInterface_1_ jvmti_functions{};
  jvmtiEnv jvmti_env{};
  JNIInvokeInterface_ vm_functions{};
  JavaVM vm{};
  JNINativeInterface_ jni_functions{};
  JNIEnv jni{};
};

// The one fake, reset to its defaults.
FakeJvm &reset_fake();
FakeJvm &fake();

}  // namespace sptest

#endif
