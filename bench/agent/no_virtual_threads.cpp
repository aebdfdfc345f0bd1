// The agent as it was before it sampled virtual threads, for the benchmark's
// anchor: the pass's virtual-thread hooks do nothing, so every pass takes the
// platform threads only.
#include "agent_state.h"

void vthread_setup(jvmtiEnv * /*env*/, JNIEnv * /*jni*/) {}

VirtualStacks vthread_take_stacks(jvmtiEnv * /*env*/, JNIEnv * /*jni*/, const jvmtiStackInfo * /*platform*/,
                                  jint /*count*/) {
  return {nullptr, 0, 0};
}

void vthread_release(jvmtiEnv * /*env*/, JNIEnv * /*jni*/, VirtualStacks /*vs*/) {}
