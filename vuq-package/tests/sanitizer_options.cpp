// Under AddressSanitizer, an allocation that fails gives nullptr from malloc
// and calloc, as it does without it, instead of ending the test program: the
// tests make memory run out on purpose, in child processes with a small
// address space.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUQ_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VUQ_ADDRESS_SANITIZER
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
