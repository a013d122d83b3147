// The part of libbpf the system stack's kernel rewrite uses, opened on the
// first call: linked directly, libbpf (with libelf and zlib) is loaded and
// bound at every start of the core, though only a TUN device with the system
// stack loads the program. Without the library the object does not open and
// the stack rewrites in user space, as it does when the kernel refuses it.
#ifdef TALVANE_TUN_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Bpf() {
  static ostrel::lazylib::Library lib("libbpf.so.1");
  return lib;
}

}  // namespace

// libbpf's calls fail with a negative errno.
#define OSTREL_LAZY_BPF(ret, name, fail, params, args) OSTREL_LAZY_FN(Bpf(), ret, name, fail, params, args)

OSTREL_LAZY_BPF(libbpf_print_fn_t, libbpf_set_print, nullptr, (libbpf_print_fn_t print), (print))
OSTREL_LAZY_BPF(struct bpf_object*, bpf_object__open_mem, nullptr,
                (const void* buf, size_t size, const struct bpf_object_open_opts* opts), (buf, size, opts))
// The rest take what only a loaded library can have made.
OSTREL_LAZY_BPF(int, bpf_object__load, -ENOSYS, (struct bpf_object * obj), (obj))
OSTREL_LAZY_BPF(void, bpf_object__close, , (struct bpf_object * obj), (obj))
OSTREL_LAZY_BPF(struct bpf_program*, bpf_object__find_program_by_name, nullptr,
                (const struct bpf_object* obj, const char* name), (obj, name))
OSTREL_LAZY_BPF(struct bpf_map*, bpf_object__find_map_by_name, nullptr,
                (const struct bpf_object* obj, const char* name), (obj, name))
OSTREL_LAZY_BPF(int, bpf_program__fd, -ENOSYS, (const struct bpf_program* prog), (prog))
OSTREL_LAZY_BPF(int, bpf_map__fd, -ENOSYS, (const struct bpf_map* map), (map))
OSTREL_LAZY_BPF(int, bpf_tc_hook_create, -ENOSYS, (struct bpf_tc_hook * hook), (hook))
OSTREL_LAZY_BPF(int, bpf_tc_attach, -ENOSYS, (const struct bpf_tc_hook* hook, struct bpf_tc_opts* opts), (hook, opts))
OSTREL_LAZY_BPF(int, bpf_prog_test_run_opts, -ENOSYS, (int fd, struct bpf_test_run_opts* opts), (fd, opts))
OSTREL_LAZY_BPF(int, bpf_map_update_elem, -ENOSYS, (int fd, const void* key, const void* value, __u64 flags),
                (fd, key, value, flags))
OSTREL_LAZY_BPF(int, bpf_map_lookup_elem, -ENOSYS, (int fd, const void* key, void* value), (fd, key, value))
OSTREL_LAZY_BPF(int, bpf_map_delete_elem, -ENOSYS, (int fd, const void* key), (fd, key))
#endif
