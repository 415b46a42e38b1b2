#pragma once

// A system call made to fail in a child of the test's, and in every process
// that it starts: a failure that nothing else can bring about on purpose.

#include <seccomp.h>

namespace vuq::testing_support {

// Makes every later call of the system call `number` (SCMP_SYS(name)) fail
// with `error`, here and in the processes started from here. 0 when the
// filter is in force, else 77, a status for the child to end with where no
// system call filter can be installed.
inline int fail_system_call(int number, int error) {
    const scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    const bool loaded = filter != nullptr &&
                        ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), number, 0) == 0 &&
                        ::seccomp_load(filter) == 0;
    ::seccomp_release(filter);
    return loaded ? 0 : 77;
}

// Makes every placeholder of a closed standard descriptor fail to be made,
// as if no descriptor were left: each is made from an eventfd. 0, or 77.
inline int fail_placeholders() {
    return fail_system_call(SCMP_SYS(eventfd2), EMFILE);
}

}  // namespace vuq::testing_support
