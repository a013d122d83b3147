//go:build tshooks

// The node's host-network traffic through the kernel: its UDP sockets
// through the outbound's dialer and its name lookups through the kernel's
// proxy-server resolver. The library's seams for them come from the patch
// in patches/, which the build applies.

package main

/*
#include <stdint.h>
#include <stdlib.h>

// A UDP socket of the node over the host network: a descriptor the
// receiver owns, or -1 with *err set to a malloc'd text. *framed is 1 when
// the descriptor is one end of a local datagram pair whose datagrams start
// with their peer (see putHeader), 0 for a UDP socket itself.
typedef int (*ts_listen_fn)(uint64_t sink, const char* network, const char* address, int* framed, char** err);
// A lookup of host: 0 with *ips a malloc'd list of addresses separated by
// blanks, or -1 with *err set.
typedef int (*ts_lookup_fn)(uint64_t sink, const char* host, char** ips, char** err);

static ts_listen_fn listenHook;
static ts_lookup_fn lookupHook;

static void setHostHooks(ts_listen_fn l, ts_lookup_fn k) { listenHook = l; lookupHook = k; }
static int callListen(uint64_t sink, const char* network, const char* address, int* framed, char** err) {
  return listenHook(sink, network, address, framed, err);
}
static int callLookup(uint64_t sink, const char* host, char** ips, char** err) {
  return lookupHook(sink, host, ips, err);
}
*/
import "C"

import (
	"context"
	"errors"
	"net"
	"net/netip"
	"os"
	"strings"
	"sync"
	"time"
	"unsafe"

	"tailscale.com/tsnet"
)

// Says that this library has the host hooks; the kernel refuses to run a
// node whose traffic must take the outbound's path on one without them.
//
//export TsSetHostHooks
func TsSetHostHooks(listen C.ts_listen_fn, lookup C.ts_lookup_fn) C.int {
	C.setHostHooks(listen, lookup)
	return 1
}

func installHostHooks(srv *tsnet.Server, sink uint64) {
	srv.SystemPacketListener = systemListen(sink)
	srv.LookupHook = lookupHost(sink)
}

func takeCString(p *C.char) string {
	if p == nil {
		return ""
	}
	s := C.GoString(p)
	C.free(unsafe.Pointer(p))
	return s
}

func systemListen(sink uint64) func(context.Context, string, string) (net.PacketConn, error) {
	return func(ctx context.Context, network, address string) (net.PacketConn, error) {
		cn, ca := C.CString(network), C.CString(address)
		defer C.free(unsafe.Pointer(cn))
		defer C.free(unsafe.Pointer(ca))
		var framed C.int
		var cerr *C.char
		fd := C.callListen(C.uint64_t(sink), cn, ca, &framed, &cerr)
		if fd < 0 {
			msg := takeCString(cerr)
			if msg == "" {
				msg = "listen failed"
			}
			return nil, errors.New(msg)
		}
		f := os.NewFile(uintptr(fd), "tailscale-system-listen")
		defer f.Close()
		if framed == 0 {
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
		return newFramedConn(u, network), nil
	}
}

// A UDP socket behind the kernel's relay: each datagram on the local pair
// carries its peer in a header. It has no local port of the host's that
// peers could reach, so it names port 0 (and the node offers no local
// endpoints for it).
type framedConn struct {
	u     *net.UnixConn
	local net.Addr
}

func newFramedConn(u *net.UnixConn, network string) *framedConn {
	la := &net.UDPAddr{IP: net.IPv4zero}
	if network == "udp6" {
		la = &net.UDPAddr{IP: net.IPv6zero}
	}
	return &framedConn{u: u, local: la}
}

// Buffers of a whole framed datagram.
var framePool = sync.Pool{New: func() any { b := make([]byte, headerLen+65535); return &b }}

func (c *framedConn) ReadFromUDPAddrPort(p []byte) (int, netip.AddrPort, error) {
	bp := framePool.Get().(*[]byte)
	defer framePool.Put(bp)
	buf := *bp
	for {
		n, err := c.u.Read(buf)
		if err != nil {
			return 0, netip.AddrPort{}, err
		}
		from, ok := parseHeader(buf[:n])
		if !ok {
			continue
		}
		return copy(p, buf[headerLen:n]), from, nil
	}
}

func (c *framedConn) WriteToUDPAddrPort(p []byte, to netip.AddrPort) (int, error) {
	if len(p) > 65535 {
		return 0, errors.New("tailscale: datagram too long")
	}
	bp := framePool.Get().(*[]byte)
	defer framePool.Put(bp)
	buf := *bp
	putHeader(buf, to)
	n := copy(buf[headerLen:], p)
	if _, err := c.u.Write(buf[:headerLen+n]); err != nil {
		return 0, err
	}
	return n, nil
}

func (c *framedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	n, from, err := c.ReadFromUDPAddrPort(p)
	if err != nil {
		return 0, nil, err
	}
	return n, net.UDPAddrFromAddrPort(from), nil
}

func (c *framedConn) WriteTo(p []byte, to net.Addr) (int, error) {
	ua, ok := to.(*net.UDPAddr)
	if !ok {
		return 0, errors.New("tailscale: not a UDP address: " + to.String())
	}
	return c.WriteToUDPAddrPort(p, ua.AddrPort())
}

func (c *framedConn) Close() error                       { return c.u.Close() }
func (c *framedConn) LocalAddr() net.Addr                { return c.local }
func (c *framedConn) SetDeadline(t time.Time) error      { return c.u.SetDeadline(t) }
func (c *framedConn) SetReadDeadline(t time.Time) error  { return c.u.SetReadDeadline(t) }
func (c *framedConn) SetWriteDeadline(t time.Time) error { return c.u.SetWriteDeadline(t) }

func lookupHost(sink uint64) func(context.Context, string) ([]netip.Addr, error) {
	return func(ctx context.Context, host string) ([]netip.Addr, error) {
		ch := C.CString(host)
		defer C.free(unsafe.Pointer(ch))
		var cips, cerr *C.char
		rc := C.callLookup(C.uint64_t(sink), ch, &cips, &cerr)
		ips, msg := takeCString(cips), takeCString(cerr)
		if rc != 0 {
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
