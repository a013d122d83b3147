// The system stack's rewrite, run by the host on every packet it sends into
// the TUN device (the device's egress hook). A TCP packet of a flow the
// stack has already set up gets its addresses and ports rewritten and is
// handed straight back to the host as received on the device, so its bytes
// never cross into user space. Anything else goes on to the device's
// reader as before, which sets flows up.
#include <linux/bpf.h>
#include <linux/pkt_cls.h>

#include <bpf/bpf_helpers.h>

// Both layouts are the user-space side's too (system_fastpath.cpp).
struct flow_key {
  __u8 src[16], dst[16];  // IPv4 addresses in the first four bytes
  __u16 sport, dport;     // network order
  __u8 v6, pad[3];
};

struct flow_rewrite {
  __u8 src[16], dst[16];
  __u16 sport, dport;
  __u32 pad;
  __u64 used;  // CLOCK_MONOTONIC nanoseconds of the last packet
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 262144);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct flow_key);
  __type(value, struct flow_rewrite);
} flows SEC(".maps");

// Packets rewritten here, for the tests.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} rewritten SEC(".maps");

#define TCP_CHECK 16
#define PROTO_TCP 6

SEC("tc")
int rewrite(struct __sk_buff *skb) {
  struct flow_key k = {};
  __u8 first;
  if (bpf_skb_load_bytes(skb, 0, &first, 1)) return TC_ACT_OK;
  __u32 l4;
  __u32 alen;
  if ((first >> 4) == 4) {
    __u8 h[20];
    if (bpf_skb_load_bytes(skb, 0, h, sizeof h)) return TC_ACT_OK;
    // Fragments stay with the reader, which reassembles.
    if (h[9] != PROTO_TCP || ((h[6] & 0x3f) | h[7])) return TC_ACT_OK;
    l4 = (__u32)(h[0] & 0x0f) * 4;
    if (l4 < 20) return TC_ACT_OK;
    __builtin_memcpy(k.src, h + 12, 4);
    __builtin_memcpy(k.dst, h + 16, 4);
    alen = 4;
  } else if ((first >> 4) == 6) {
    __u8 h[40];
    if (bpf_skb_load_bytes(skb, 0, h, sizeof h)) return TC_ACT_OK;
    if (h[6] != PROTO_TCP) return TC_ACT_OK;  // extension headers too
    l4 = 40;
    __builtin_memcpy(k.src, h + 8, 16);
    __builtin_memcpy(k.dst, h + 24, 16);
    k.v6 = 1;
    alen = 16;
  } else {
    return TC_ACT_OK;
  }
  __u16 ports[2];
  if (bpf_skb_load_bytes(skb, l4, ports, sizeof ports)) return TC_ACT_OK;
  k.sport = ports[0];
  k.dport = ports[1];
  struct flow_rewrite *r = bpf_map_lookup_elem(&flows, &k);
  if (!r) return TC_ACT_OK;
  r->used = bpf_ktime_get_ns();
  struct flow_rewrite to = *r;

  // Addresses: in the transport checksum's pseudo-header and, for IPv4, in
  // the header checksum. A checksum left partial by the sender covers only
  // the pseudo-header; the helpers then leave the port changes out.
  if (alen == 4) {
    __u32 os, od, ns, nd;
    __builtin_memcpy(&os, k.src, 4);
    __builtin_memcpy(&od, k.dst, 4);
    __builtin_memcpy(&ns, to.src, 4);
    __builtin_memcpy(&nd, to.dst, 4);
    if (bpf_l4_csum_replace(skb, l4 + TCP_CHECK, os, ns, BPF_F_PSEUDO_HDR | 4)) return TC_ACT_SHOT;
    if (bpf_l4_csum_replace(skb, l4 + TCP_CHECK, od, nd, BPF_F_PSEUDO_HDR | 4)) return TC_ACT_SHOT;
    if (bpf_l3_csum_replace(skb, 10, os, ns, 4)) return TC_ACT_SHOT;
    if (bpf_l3_csum_replace(skb, 10, od, nd, 4)) return TC_ACT_SHOT;
    if (bpf_skb_store_bytes(skb, 12, &ns, 4, 0)) return TC_ACT_SHOT;
    if (bpf_skb_store_bytes(skb, 16, &nd, 4, 0)) return TC_ACT_SHOT;
  } else {
    __s64 diff = bpf_csum_diff((__be32 *)k.src, 32, (__be32 *)to.src, 32, 0);
    if (diff < 0) return TC_ACT_SHOT;
    if (bpf_l4_csum_replace(skb, l4 + TCP_CHECK, 0, (__u32)diff, BPF_F_PSEUDO_HDR)) return TC_ACT_SHOT;
    if (bpf_skb_store_bytes(skb, 8, to.src, 32, 0)) return TC_ACT_SHOT;
  }
  if (bpf_l4_csum_replace(skb, l4 + TCP_CHECK, k.sport, to.sport, 2)) return TC_ACT_SHOT;
  if (bpf_l4_csum_replace(skb, l4 + TCP_CHECK, k.dport, to.dport, 2)) return TC_ACT_SHOT;
  ports[0] = to.sport;
  ports[1] = to.dport;
  if (bpf_skb_store_bytes(skb, l4, ports, sizeof ports, 0)) return TC_ACT_SHOT;
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&rewritten, &zero);
  if (n) __sync_fetch_and_add(n, 1);
  return bpf_redirect(skb->ifindex, BPF_F_INGRESS);
}

char LICENSE[] SEC("license") = "GPL";
