// The kernel's bridge to the Tailscale client library: an embedded node per
// outbound, reached from C++ through a handful of calls. Every call that may
// wait runs as an operation of its own and reports through the completion
// hook; what to set and when is decided on the C++ side.
//
// The kernel's roots (handed over as the fallback roots) replace the
// system's for the node's own TLS, so the extra roots it trusts count here.

//go:debug x509usefallbackroots=1
package main

/*
#include <stdint.h>
#include <stddef.h>
#include <stdlib.h>

// An operation's report: final is 1 on its last one. err (NUL-terminated)
// and data are NULL when absent and are only valid during the call; fd is a
// descriptor the receiver owns, or -1.
typedef void (*ts_done_fn)(uint64_t arg, int final, const char* err, const char* data, size_t len, int fd);
// A log line of the node: debug is 0 for the user's messages.
typedef void (*ts_log_fn)(uint64_t sink, int debug, const char* msg, size_t len);
// The node's own connections over the host network: a connected stream
// descriptor, or -1 with *err set to a malloc'd text.
typedef int (*ts_dial_fn)(uint64_t sink, const char* network, const char* address, char** err);

static ts_done_fn doneHook;
static ts_log_fn logHook;
static ts_dial_fn dialHook;

static void setHooks(ts_done_fn d, ts_log_fn l, ts_dial_fn s) { doneHook = d; logHook = l; dialHook = s; }
static void callDone(uint64_t arg, int final, const char* err, const char* data, size_t len, int fd) {
  doneHook(arg, final, err, data, len, fd);
}
static void callLog(uint64_t sink, int debug, const char* msg, size_t len) { logHook(sink, debug, msg, len); }
static int callDial(uint64_t sink, const char* network, const char* address, char** err) {
  return dialHook(sink, network, address, err);
}
*/
import "C"

import (
	"context"
	"crypto/x509"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"net/netip"
	"os"
	"sync"
	"sync/atomic"
	"unsafe"

	"tailscale.com/hostinfo"
	"tailscale.com/tailcfg"
	"tailscale.com/tsnet"
)

func main() {}

type node struct {
	srv  *tsnet.Server
	sink uint64

	peersMu  sync.Mutex
	checked  map[netip.Addr]bool // peers the first dial waited for
	loginErr string              // the backend's last error while not running

	watchCancel context.CancelFunc // ends the login watch
	running     bool               // the state the login watch saw last
}

func (nd *node) loginErrText() string {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	return nd.loginErr
}

func (nd *node) setLoginErr(text string) {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	nd.loginErr = text
}

func (nd *node) isRunning() bool {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	return nd.running
}

// A running node has no login error left.
func (nd *node) setRunning(running bool) {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	nd.running = running
	if running {
		nd.loginErr = ""
	}
}

func (nd *node) peerChecked(ip netip.Addr) bool {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	return nd.checked[ip]
}

func (nd *node) setPeerChecked(ip netip.Addr) {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	if nd.checked == nil {
		nd.checked = map[netip.Addr]bool{}
	}
	nd.checked[ip] = true
}

var (
	mu        sync.Mutex
	nodes     = map[int64]*node{}
	ops       = map[int64]context.CancelFunc{}
	nextID    atomic.Int64
	rootsOnce sync.Once
)

//export TsInit
func TsInit(done C.ts_done_fn, logf C.ts_log_fn, dial C.ts_dial_fn, version *C.char) {
	C.setHooks(done, logf, dial)
	v := C.GoString(version)
	hostinfo.RegisterHostinfoNewHook(func(hi *tailcfg.Hostinfo) { hi.IPNVersion = v })
	// The kernel sets it at its start; set here only when it did not, as
	// setting it races with the C side's readers of the environment.
	if os.Getenv("TS_NO_LOGS_NO_SUPPORT") != "true" {
		os.Setenv("TS_NO_LOGS_NO_SUPPORT", "true")
	}
}

type nodeConfig struct {
	Dir        string   `json:"dir"`
	Hostname   string   `json:"hostname"`
	AuthKey    string   `json:"authKey"`
	ControlURL string   `json:"controlURL"`
	Ephemeral  bool     `json:"ephemeral"`
	Sink       uint64   `json:"sink"`
}

func logTo(sink uint64, debug int) func(string, ...any) {
	return func(format string, args ...any) {
		msg := fmt.Sprintf(format, args...)
		if len(msg) == 0 {
			return
		}
		p := C.CBytes([]byte(msg))
		defer C.free(p)
		C.callLog(C.uint64_t(sink), C.int(debug), (*C.char)(p), C.size_t(len(msg)))
	}
}

// The node's dials to the coordination server, through the kernel.
func systemDial(sink uint64) func(context.Context, string, string) (net.Conn, error) {
	return func(ctx context.Context, network, address string) (net.Conn, error) {
		cn, ca := C.CString(network), C.CString(address)
		defer C.free(unsafe.Pointer(cn))
		defer C.free(unsafe.Pointer(ca))
		var cerr *C.char
		fd := C.callDial(C.uint64_t(sink), cn, ca, &cerr)
		if fd < 0 {
			msg := "dial failed"
			if cerr != nil {
				msg = C.GoString(cerr)
				C.free(unsafe.Pointer(cerr))
			}
			return nil, errors.New(msg)
		}
		f := os.NewFile(uintptr(fd), "tailscale-system-dial")
		defer f.Close()
		return net.FileConn(f)
	}
}

// The kernel's roots, taken at the first start: the library's TLS has no
// pool of its own to hand them to.
func useRoots(roots [][]byte) {
	if len(roots) == 0 {
		return
	}
	rootsOnce.Do(func() {
		pool := x509.NewCertPool()
		for _, der := range roots {
			if cert, err := x509.ParseCertificate(der); err == nil {
				pool.AddCert(cert)
			}
		}
		x509.SetFallbackRoots(pool)
	})
}

//export TsNodeNew
func TsNodeNew(cfg *C.char, n C.size_t) C.int64_t {
	var c nodeConfig
	if err := json.Unmarshal(C.GoBytes(unsafe.Pointer(cfg), C.int(n)), &c); err != nil {
		return -1
	}
	srv := &tsnet.Server{
		Dir:        c.Dir,
		Hostname:   c.Hostname,
		AuthKey:    c.AuthKey,
		ControlURL: c.ControlURL,
		Ephemeral:  c.Ephemeral,
		UserLogf:   logTo(c.Sink, 0),
		Logf:       logTo(c.Sink, 1),
		SystemDial: systemDial(c.Sink),
	}
	installHostHooks(srv, c.Sink)
	id := nextID.Add(1)
	mu.Lock()
	nodes[id] = &node{srv: srv, sink: c.Sink}
	mu.Unlock()
	return C.int64_t(id)
}

// Forgets a node; its operations still running keep it until they end.
//
//export TsNodeFree
func TsNodeFree(id C.int64_t) {
	mu.Lock()
	delete(nodes, int64(id))
	mu.Unlock()
}

//export TsCancel
func TsCancel(op C.int64_t) {
	mu.Lock()
	cancel := ops[int64(op)]
	mu.Unlock()
	if cancel != nil {
		cancel()
	}
}

// A running operation's reports.
type reply struct{ arg uint64 }

func (r reply) send(final bool, err error, data []byte, fd int) {
	var cerr *C.char
	if err != nil {
		cerr = C.CString(err.Error())
		defer C.free(unsafe.Pointer(cerr))
	}
	var cdata unsafe.Pointer
	if len(data) > 0 {
		cdata = C.CBytes(data)
		defer C.free(cdata)
	}
	f := C.int(0)
	if final {
		f = 1
	}
	C.callDone(C.uint64_t(r.arg), f, cerr, (*C.char)(cdata), C.size_t(len(data)), C.int(fd))
}

func (r reply) item(data []byte) { r.send(false, nil, data, -1) }

// Starts method on the node as an operation; its reports go to arg. The
// operation's id is what TsCancel takes.
//
//export TsCall
func TsCall(id C.int64_t, method *C.char, args *C.char, n C.size_t, arg C.uint64_t) C.int64_t {
	m := C.GoString(method)
	a := C.GoBytes(unsafe.Pointer(args), C.int(n))
	r := reply{uint64(arg)}
	mu.Lock()
	nd := nodes[int64(id)]
	mu.Unlock()
	op := nextID.Add(1)
	if nd == nil {
		go r.send(true, errors.New("tailscale: no such node"), nil, -1)
		return C.int64_t(op)
	}
	ctx, cancel := context.WithCancel(context.Background())
	mu.Lock()
	ops[op] = cancel
	mu.Unlock()
	go func() {
		defer func() {
			mu.Lock()
			delete(ops, op)
			mu.Unlock()
			cancel()
		}()
		data, fd, err := run(ctx, nd, m, a, r)
		r.send(true, err, data, fd)
	}()
	return C.int64_t(op)
}
