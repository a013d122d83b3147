// The calls of libmnl that the TUN device's netlink set-up makes, opened on
// the first call: linked directly, the library is loaded and bound at every
// start of the core, though only a TUN inbound talks netlink. Without the
// library the netlink socket fails to open, and every call after it is
// reached only through an open socket.
#include <libmnl/libmnl.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Mnl() {
  static ostrel::lazylib::Library lib("libmnl.so.0");
  return lib;
}

}  // namespace

#define OSTREL_LAZY_MNL(ret, name, fail, params, args) OSTREL_LAZY_FN(Mnl(), ret, name, fail, params, args)

OSTREL_LAZY_MNL(struct mnl_socket*, mnl_socket_open, nullptr, (int bus), (bus))
OSTREL_LAZY_MNL(int, mnl_socket_bind, -1, (struct mnl_socket * nl, unsigned int groups, pid_t pid), (nl, groups, pid))
OSTREL_LAZY_MNL(int, mnl_socket_close, -1, (struct mnl_socket * nl), (nl))
OSTREL_LAZY_MNL(unsigned int, mnl_socket_get_portid, 0, (const struct mnl_socket* nl), (nl))
OSTREL_LAZY_MNL(ssize_t, mnl_socket_recvfrom, -1, (const struct mnl_socket* nl, void* buf, size_t siz), (nl, buf, siz))
OSTREL_LAZY_MNL(ssize_t, mnl_socket_sendto, -1, (const struct mnl_socket* nl, const void* req, size_t siz),
                (nl, req, siz))
OSTREL_LAZY_MNL(int, mnl_cb_run, MNL_CB_ERROR,
                (const void* buf, size_t numbytes, unsigned int seq, unsigned int portid, mnl_cb_t cb_data, void* data),
                (buf, numbytes, seq, portid, cb_data, data))
OSTREL_LAZY_MNL(struct nlmsghdr*, mnl_nlmsg_put_header, nullptr, (void* buf), (buf))
OSTREL_LAZY_MNL(void*, mnl_nlmsg_put_extra_header, nullptr, (struct nlmsghdr * nlh, size_t size), (nlh, size))
OSTREL_LAZY_MNL(void*, mnl_nlmsg_get_payload, nullptr, (const struct nlmsghdr* nlh), (nlh))
OSTREL_LAZY_MNL(void*, mnl_nlmsg_get_payload_offset, nullptr, (const struct nlmsghdr* nlh, size_t offset), (nlh, offset))
OSTREL_LAZY_MNL(void*, mnl_nlmsg_get_payload_tail, nullptr, (const struct nlmsghdr* nlh), (nlh))
OSTREL_LAZY_MNL(void, mnl_attr_put, , (struct nlmsghdr * nlh, uint16_t type, size_t len, const void* data),
                (nlh, type, len, data))
OSTREL_LAZY_MNL(void, mnl_attr_put_strz, , (struct nlmsghdr * nlh, uint16_t type, const char* data), (nlh, type, data))
OSTREL_LAZY_MNL(void, mnl_attr_put_u32, , (struct nlmsghdr * nlh, uint16_t type, uint32_t data), (nlh, type, data))
OSTREL_LAZY_MNL(uint16_t, mnl_attr_get_type, 0, (const struct nlattr* attr), (attr))
OSTREL_LAZY_MNL(uint32_t, mnl_attr_get_u32, 0, (const struct nlattr* attr), (attr))
OSTREL_LAZY_MNL(struct nlattr*, mnl_attr_next, nullptr, (const struct nlattr* attr), (attr))
OSTREL_LAZY_MNL(bool, mnl_attr_ok, false, (const struct nlattr* attr, int len), (attr, len))
