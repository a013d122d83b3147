// The kernel's bridge to the Tailscale client library: an embedded node per
// outbound, reached from C++ through the calls of tsbridge.h. Every call that
// may wait runs as an operation of its own and reports through the done
// hook; what to set and when is decided on the C++ side.
//
// Each node's own TLS trusts the kernel's roots after the system's, through
// a pool of that node only; the process's roots stay as they are.
package main

/*
#include <stdlib.h>
#include "tsbridge.h"

static ts_hooks hooks;

static void setHooks(ts_hooks* h) { hooks = *h; }
static void callDone(uint64_t arg, ts_report* r) { hooks.done(arg, r); }
static void callLog(uint64_t sink, int debug, char* msg, size_t len) { hooks.log(sink, debug, msg, len); }
static int callDial(uint64_t sink, char* network, char* address, char** err) {
  return hooks.dial(sink, network, address, err);
}
static ts_listen_fn listenFn(void) { return hooks.listen; }
static ts_lookup_fn lookupFn(void) { return hooks.lookup; }
*/
import "C"

import (
	"context"
	"errors"
	"fmt"
	"net"
	"os"
	"sync"
	"sync/atomic"
	"unsafe"

	"tailscale.com/hostinfo"
	"tailscale.com/tailcfg"
	"tailscale.com/tsnet"

	"talvane/tsbridge/internal/logic"
)

func main() {}

// The limits are the header's: an index other than 0 does not compile.
var _ = [1]struct{}{}[logic.MaxHostname-C.TS_MAX_HOSTNAME]
var _ = [1]struct{}{}[logic.MaxControlURL-C.TS_MAX_CONTROL_URL]
var _ = [1]struct{}{}[logic.MaxAuthKey-C.TS_MAX_AUTH_KEY]
var _ = [1]struct{}{}[logic.MaxDir-C.TS_MAX_DIR]

var (
	mu     sync.Mutex
	nodes  = map[int64]*node{}
	ops    = map[int64]context.CancelFunc{}
	nextID atomic.Int64
)

//export TsInit
func TsInit(h *C.ts_hooks, version *C.char) {
	C.setHooks(h)
	v := C.GoString(version)
	hostinfo.RegisterHostinfoNewHook(func(hi *tailcfg.Hostinfo) { hi.IPNVersion = v })
	// The kernel sets it at its start; set here only when it did not, as
	// setting it races with the C side's readers of the environment.
	if os.Getenv("TS_NO_LOGS_NO_SUPPORT") != "true" {
		os.Setenv("TS_NO_LOGS_NO_SUPPORT", "true")
	}
}

// The node's log lines; nd, when given, keeps the last error the backend
// got from the coordination server, which it reports nowhere else.
func logTo(sink uint64, debug int, nd *node) func(string, ...any) {
	return func(format string, args ...any) {
		msg := fmt.Sprintf(format, args...)
		if len(msg) == 0 {
			return
		}
		if nd != nil {
			if cause, ok := logic.ControlError(msg); ok {
				nd.setControlErr(cause)
			}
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

func setErr(err **C.char, text string) {
	if err != nil {
		*err = C.CString(text)
	}
}

//export TsNodeNew
func TsNodeNew(cfg *C.ts_node_config, err **C.char) C.int64_t {
	c := logic.NodeConfig{
		Dir:        C.GoString(cfg.dir),
		Hostname:   C.GoString(cfg.hostname),
		AuthKey:    C.GoString(cfg.auth_key),
		ControlURL: C.GoString(cfg.control_url),
		Ephemeral:  cfg.ephemeral != 0,
	}
	if cfg.roots_len > 0 {
		c.Roots = C.GoBytes(unsafe.Pointer(cfg.roots), C.int(cfg.roots_len))
	}
	roots, e := c.Check()
	if e != nil {
		setErr(err, e.Error())
		return 0
	}
	sink := uint64(cfg.sink)
	nd := &node{sink: sink, dir: c.Dir}
	nd.srv = &tsnet.Server{
		Dir:          c.Dir,
		Hostname:     c.Hostname,
		AuthKey:      c.AuthKey,
		ControlURL:   c.ControlURL,
		Ephemeral:    c.Ephemeral,
		UserLogf:     logTo(sink, 0, nil),
		Logf:         logTo(sink, 1, nd),
		SystemDial:   systemDial(sink),
		ExtraRootCAs: logic.RootPool(roots),
	}
	installHostHooks(nd.srv, sink)
	id := nextID.Add(1)
	mu.Lock()
	nodes[id] = nd
	mu.Unlock()
	return C.int64_t(id)
}

// The kernel's listen and lookup hooks, NULL when it gave none.
func hostHookFns() (C.ts_listen_fn, C.ts_lookup_fn) { return C.listenFn(), C.lookupFn() }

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

//export TsLastControlError
func TsLastControlError(id C.int64_t) *C.char {
	mu.Lock()
	nd := nodes[int64(id)]
	mu.Unlock()
	if nd == nil {
		return nil
	}
	return cText(nd.controlErrText())
}

// What an operation reports; the zero value reports nothing.
type result struct {
	data          []byte
	fd            int
	local, remote string
	state, browse string
}

func none() result { return result{fd: -1} }

// A running operation's reports.
type reply struct{ arg uint64 }

func cText(s string) *C.char {
	if s == "" {
		return nil
	}
	return C.CString(s)
}

func (r reply) send(final bool, err error, res result) {
	var rep C.ts_report
	if final {
		rep.final = 1
	}
	if err != nil {
		rep.err = C.CString(err.Error())
	}
	if len(res.data) > 0 {
		rep.data = (*C.char)(C.CBytes(res.data))
		rep.len = C.size_t(len(res.data))
	}
	rep.fd = C.int(res.fd)
	rep.local, rep.remote = cText(res.local), cText(res.remote)
	rep.state, rep.browse = cText(res.state), cText(res.browse)
	C.callDone(C.uint64_t(r.arg), &rep)
	for _, p := range []*C.char{rep.err, rep.data, rep.local, rep.remote, rep.state, rep.browse} {
		if p != nil {
			C.free(unsafe.Pointer(p))
		}
	}
}

func (r reply) item(res result) { r.send(false, nil, res) }

// An operation's body: it runs on a goroutine of its own until ctx ends.
type opFunc func(ctx context.Context, nd *node, r reply) (result, error)

// Starts fn on the node as an operation; its reports go to arg.
func begin(id C.int64_t, arg C.uint64_t, fn opFunc) C.int64_t {
	r := reply{uint64(arg)}
	mu.Lock()
	nd := nodes[int64(id)]
	mu.Unlock()
	op := nextID.Add(1)
	if nd == nil {
		go r.send(true, errors.New("tailscale: no such node"), none())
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
		res, err := fn(ctx, nd, r)
		r.send(true, err, res)
	}()
	return C.int64_t(op)
}

//export TsStart
func TsStart(id C.int64_t, arg C.uint64_t) C.int64_t {
	return begin(id, arg, func(_ context.Context, nd *node, _ reply) (result, error) {
		return none(), start(nd)
	})
}

//export TsClose
func TsClose(id C.int64_t, arg C.uint64_t) C.int64_t {
	return begin(id, arg, func(_ context.Context, nd *node, _ reply) (result, error) {
		nd.stopWatch()
		return none(), nd.srv.Close()
	})
}

//export TsEditPrefs
func TsEditPrefs(id C.int64_t, prefs *C.char, n C.size_t, arg C.uint64_t) C.int64_t {
	b := C.GoBytes(unsafe.Pointer(prefs), C.int(n))
	return begin(id, arg, func(ctx context.Context, nd *node, _ reply) (result, error) {
		return none(), editPrefs(ctx, nd, b)
	})
}

//export TsStatus
func TsStatus(id C.int64_t, arg C.uint64_t) C.int64_t {
	return begin(id, arg, status)
}

//export TsWatch
func TsWatch(id C.int64_t, arg C.uint64_t) C.int64_t {
	return begin(id, arg, watch)
}

//export TsDialTCP
func TsDialTCP(id C.int64_t, remote *C.char, arg C.uint64_t) C.int64_t {
	to := C.GoString(remote)
	return begin(id, arg, func(ctx context.Context, nd *node, _ reply) (result, error) {
		return dialTCP(ctx, nd, to)
	})
}

//export TsListenUDP
func TsListenUDP(id C.int64_t, v6 C.int, arg C.uint64_t) C.int64_t {
	six := v6 != 0
	return begin(id, arg, func(ctx context.Context, nd *node, _ reply) (result, error) {
		return listenUDP(ctx, nd, six)
	})
}

//export TsQueryDNS
func TsQueryDNS(id C.int64_t, name *C.char, qtype *C.char, arg C.uint64_t) C.int64_t {
	n, t := C.GoString(name), C.GoString(qtype)
	return begin(id, arg, func(ctx context.Context, nd *node, _ reply) (result, error) {
		return queryDNS(ctx, nd, n, t)
	})
}
