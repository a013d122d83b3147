//go:build tshooks

// The node's host-network traffic through the kernel: its UDP sockets
// through the outbound's dialer and its name lookups through the kernel's
// proxy-server resolver. The library's seams for them come from the patch
// in patches/, which the build applies.

package main

/*
#include <stdlib.h>
#include "tsbridge.h"

static int callListenFn(ts_listen_fn f, uint64_t sink, char* network, char* address, char** err) {
  return f(sink, network, address, err);
}
static char* callLookupFn(ts_lookup_fn f, uint64_t sink, char* host, char** err) { return f(sink, host, err); }
*/
import "C"

import (
	"context"
	"errors"
	"net"
	"net/netip"
	"os"
	"strings"
	"syscall"
	"unsafe"

	"tailscale.com/tsnet"

	"talvane/tsbridge/internal/logic"
)

//export TsHostHooks
func TsHostHooks() C.int { return 1 }

func installHostHooks(srv *tsnet.Server, sink uint64) {
	listen, lookup := hostHookFns()
	if listen != nil {
		srv.SystemPacketListener = systemListen(listen, sink)
	}
	if lookup != nil {
		srv.LookupHook = lookupHost(lookup, sink)
	}
}

func takeCString(p *C.char) string {
	if p == nil {
		return ""
	}
	s := C.GoString(p)
	C.free(unsafe.Pointer(p))
	return s
}

func systemListen(fn C.ts_listen_fn, sink uint64) func(context.Context, string, string) (net.PacketConn, error) {
	return func(ctx context.Context, network, address string) (net.PacketConn, error) {
		cn, ca := C.CString(network), C.CString(address)
		defer C.free(unsafe.Pointer(cn))
		defer C.free(unsafe.Pointer(ca))
		var cerr *C.char
		fd := C.callListenFn(fn, C.uint64_t(sink), cn, ca, &cerr)
		if fd < 0 {
			msg := takeCString(cerr)
			if msg == "" {
				msg = "listen failed"
			}
			return nil, errors.New(msg)
		}
		// A UDP socket serves as it is; a local pair is the kernel's relay.
		domain, derr := syscall.GetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_DOMAIN)
		f := os.NewFile(uintptr(fd), "tailscale-system-listen")
		defer f.Close()
		if derr != nil {
			return nil, derr
		}
		if domain != syscall.AF_UNIX {
			return net.FilePacketConn(f)
		}
		c, err := net.FileConn(f)
		if err != nil {
			return nil, err
		}
		u, ok := c.(*net.UnixConn)
		if !ok {
			c.Close()
			return nil, errors.New("tailscale: the listener's socket is no local pair")
		}
		return logic.NewFramedConn(u, network), nil
	}
}

func lookupHost(fn C.ts_lookup_fn, sink uint64) func(context.Context, string) ([]netip.Addr, error) {
	return func(ctx context.Context, host string) ([]netip.Addr, error) {
		ch := C.CString(host)
		defer C.free(unsafe.Pointer(ch))
		var cerr *C.char
		cips := C.callLookupFn(fn, C.uint64_t(sink), ch, &cerr)
		ips, msg := takeCString(cips), takeCString(cerr)
		if cips == nil {
			if msg == "" {
				msg = "lookup failed"
			}
			return nil, errors.New(msg)
		}
		var out []netip.Addr
		for _, f := range strings.Fields(ips) {
			if a, err := netip.ParseAddr(f); err == nil {
				out = append(out, a.Unmap())
			}
		}
		return out, nil
	}
}
