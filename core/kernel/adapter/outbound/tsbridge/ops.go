package main

import (
	"context"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/netip"
	"os"
	"strings"
	"sync"
	"syscall"
	"time"

	"tailscale.com/client/local"
	"tailscale.com/ipn"
	"tailscale.com/net/tsaddr"
	"tailscale.com/tailcfg"
	"tailscale.com/wgengine/netstack"
)

func run(ctx context.Context, nd *node, method string, args []byte, r reply) ([]byte, int, error) {
	switch method {
	case "start":
		var a struct{ Roots [][]byte }
		if err := json.Unmarshal(args, &a); err != nil {
			return nil, -1, err
		}
		useRoots(a.Roots)
		return nil, -1, start(nd)
	case "close":
		nd.stopWatch()
		return nil, -1, nd.srv.Close()
	case "addrs":
		ip4, ip6 := nd.srv.TailscaleIPs()
		return addrsJSON(ip4, ip6), -1, nil
	case "dialTCP":
		return dialTCP(ctx, nd, args)
	case "listenUDP":
		return listenUDP(nd, args)
	}
	lc, err := nd.srv.LocalClient()
	if err != nil {
		return nil, -1, err
	}
	switch method {
	case "editPrefs":
		var mp ipn.MaskedPrefs
		if err := json.Unmarshal(args, &mp); err != nil {
			return nil, -1, err
		}
		_, err := lc.EditPrefs(ctx, &mp)
		return nil, -1, err
	case "status":
		st, err := lc.Status(ctx)
		if err != nil {
			return nil, -1, err
		}
		b, err := json.Marshal(st)
		return b, -1, err
	case "watch":
		return nil, -1, watch(ctx, lc, r)
	case "up":
		err := waitRunning(ctx, nd, lc)
		if err != nil && ctx.Err() != nil {
			err = withHealth(err, lc)
		}
		return nil, -1, err
	case "queryDNS":
		var q struct{ Name, Type string }
		if err := json.Unmarshal(args, &q); err != nil {
			return nil, -1, err
		}
		b, _, err := lc.QueryDNS(ctx, q.Name, q.Type)
		return b, -1, err
	}
	return nil, -1, fmt.Errorf("tailscale: unknown call %q", method)
}

// Node starts, one at a time: the library takes the folder for its log
// state from the process environment while it starts a node, and falls
// back to a system folder (made as root) when none is named there. Each
// node names its own state folder.
var startMu sync.Mutex

func start(nd *node) error {
	startMu.Lock()
	os.Setenv("TS_LOGS_DIR", nd.srv.Dir)
	err := nd.srv.Start()
	startMu.Unlock()
	if err != nil {
		return err
	}
	// A start that fails is final, and the outbound closes only nodes that
	// started: one that runs without its watch goes down here.
	lc, err := nd.srv.LocalClient()
	if err == nil {
		err = nd.watchLogin(lc)
	}
	if err != nil {
		nd.srv.Close()
	}
	return err
}

// Keeps the node's last login error from its start on, so that a use that
// begins after the backend reported it (it does so once) still gets it,
// and whether it runs, so that a use of the running node need not watch
// the bus itself. Returns once the watch is in place.
func (nd *node) watchLogin(lc *local.Client) error {
	wctx, cancel := context.WithCancel(context.Background())
	w, err := lc.WatchIPNBus(wctx, ipn.NotifyInitialState)
	if err != nil {
		cancel()
		return err
	}
	nd.peersMu.Lock()
	nd.watchCancel = cancel
	nd.peersMu.Unlock()
	go func() {
		defer w.Close()
		for {
			n, err := w.Next()
			if err != nil {
				nd.setRunning(false)
				return
			}
			if n.ErrMessage != nil {
				nd.setLoginErr(*n.ErrMessage)
			}
			if n.State != nil {
				nd.setRunning(*n.State == ipn.Running)
			}
		}
	}()
	return nil
}

func (nd *node) stopWatch() {
	nd.peersMu.Lock()
	cancel := nd.watchCancel
	nd.peersMu.Unlock()
	if cancel != nil {
		cancel()
	}
}

func addrText(a netip.Addr) string {
	if !a.IsValid() {
		return ""
	}
	return a.String()
}

func addrsJSON(ip4, ip6 netip.Addr) []byte {
	b, _ := json.Marshal(map[string]string{"ip4": addrText(ip4), "ip6": addrText(ip6)})
	return b
}

// The bus from the current state on: one report per notification that says
// something the outbound reads.
func watch(ctx context.Context, lc *local.Client, r reply) error {
	w, err := lc.WatchIPNBus(ctx, ipn.NotifyInitialState)
	if err != nil {
		return err
	}
	defer w.Close()
	for {
		n, err := w.Next()
		if err != nil {
			return err
		}
		out := map[string]string{}
		if n.State != nil {
			out["state"] = n.State.String()
		}
		if n.ErrMessage != nil {
			out["err"] = *n.ErrMessage
		}
		if n.BrowseToURL != nil {
			out["browse"] = *n.BrowseToURL
		}
		if len(out) == 0 {
			continue
		}
		b, _ := json.Marshal(out)
		r.item(b)
	}
}

// Waits while the node needs login or is starting; fails in any state but
// those and running, or with the error the backend reports. The backend
// reports an error once, so a later wait that finds the node still needing
// login after it fails with the error already seen.
func waitRunning(ctx context.Context, nd *node, lc *local.Client) error {
	if nd.isRunning() {
		return nil
	}
	w, err := lc.WatchIPNBus(ctx, ipn.NotifyInitialState)
	if err != nil {
		return err
	}
	defer w.Close()
	for {
		n, err := w.Next()
		if err != nil {
			return err
		}
		if n.ErrMessage != nil {
			nd.setLoginErr(*n.ErrMessage)
			return errors.New(*n.ErrMessage)
		}
		if n.State == nil {
			continue
		}
		switch *n.State {
		case ipn.Running:
			nd.setLoginErr("")
			return nil
		case ipn.NeedsLogin:
			if last := nd.loginErrText(); last != "" {
				return errors.New(last)
			}
		case ipn.NoState, ipn.Starting:
		default:
			return fmt.Errorf("tailscale: node is %s", n.State.String())
		}
	}
}

// A wait cut short says what the node last reported as wrong (such as the
// last login error), so that it does not read as a bare time-out.
func withHealth(err error, lc *local.Client) error {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	st, serr := lc.StatusWithoutPeers(ctx)
	if serr != nil || len(st.Health) == 0 {
		return err
	}
	return fmt.Errorf("%w: %s", err, strings.Join(st.Health, "; "))
}

func netstackOf(nd *node) (*netstack.Impl, error) {
	sys := nd.srv.Sys()
	if sys == nil {
		return nil, errors.New("tailscale: node not started")
	}
	ns, ok := sys.Netstack.GetOK()
	if !ok {
		return nil, errors.New("tailscale: node has no network stack")
	}
	impl, ok := ns.(*netstack.Impl)
	if !ok {
		return nil, errors.New("tailscale: node has no network stack")
	}
	return impl, nil
}

func dialTCP(ctx context.Context, nd *node, args []byte) ([]byte, int, error) {
	var a struct{ Local, Remote string }
	if err := json.Unmarshal(args, &a); err != nil {
		return nil, -1, err
	}
	local, err := netip.ParseAddr(a.Local)
	if err != nil {
		return nil, -1, err
	}
	remote, err := netip.ParseAddrPort(a.Remote)
	if err != nil {
		return nil, -1, err
	}
	ns, err := netstackOf(nd)
	if err != nil {
		return nil, -1, err
	}
	awaitPeer(ctx, nd, remote.Addr())
	c, err := ns.DialContextTCPWithBind(ctx, local, remote)
	if err != nil {
		return nil, -1, err
	}
	mine, theirs, err := pair(syscall.SOCK_STREAM)
	if err != nil {
		c.Close()
		return nil, -1, err
	}
	go relayStream(c, mine)
	b, _ := json.Marshal(map[string]string{"local": c.LocalAddr().String(), "remote": c.RemoteAddr().String()})
	return b, theirs, nil
}

// How long one disco ping waits for its answer before the next is sent,
// and how long the first dial to a peer waits for any answer at all.
const (
	peerPingWait  = 300 * time.Millisecond
	peerAwaitMost = 3 * time.Second
)

// Before the first dial to a peer of the tailnet, waits until the peer
// answers a disco ping. A peer that has not yet heard of this node from the
// coordination server drops the node's first WireGuard handshake, and the
// next one follows only five seconds later, as long as the kernel gives a
// whole dial. Disco pings are cheap to repeat and are answered once the peer
// knows the node, so the handshake the dial starts is not wasted. An address
// that is no peer's goes on at once; a peer that does not answer within
// peerAwaitMost is dialled all the same, and is not waited for again.
func awaitPeer(ctx context.Context, nd *node, ip netip.Addr) {
	ip = ip.Unmap()
	if !tsaddr.IsTailscaleIP(ip) || nd.peerChecked(ip) {
		return
	}
	lc, err := nd.srv.LocalClient()
	if err != nil {
		return
	}
	wctx, stop := context.WithTimeout(ctx, peerAwaitMost)
	defer stop()
	for wctx.Err() == nil {
		pctx, cancel := context.WithTimeout(wctx, peerPingWait)
		res, err := lc.Ping(pctx, ip, tailcfg.PingDisco)
		cancel()
		if err == nil && res != nil && res.Err == "" {
			break
		}
		if err == nil && res != nil && strings.Contains(res.Err, "no matching peer") {
			return
		}
		if err != nil && pctx.Err() == nil {
			break
		}
	}
	if ctx.Err() == nil {
		nd.setPeerChecked(ip)
	}
}

// A connected pair of local sockets: the bridge's end as a connection and
// the other end's descriptor, which the caller hands over.
func pair(kind int) (*net.UnixConn, int, error) {
	fds, err := syscall.Socketpair(syscall.AF_UNIX, kind|syscall.SOCK_CLOEXEC, 0)
	if err != nil {
		return nil, -1, err
	}
	f := os.NewFile(uintptr(fds[0]), "tailscale-bridge")
	c, err := net.FileConn(f)
	f.Close()
	if err != nil {
		syscall.Close(fds[1])
		return nil, -1, err
	}
	if kind == syscall.SOCK_DGRAM {
		syscall.SetsockoptInt(fds[1], syscall.SOL_SOCKET, syscall.SO_SNDBUF, 1<<20)
		syscall.SetsockoptInt(fds[1], syscall.SOL_SOCKET, syscall.SO_RCVBUF, 1<<20)
	}
	return c.(*net.UnixConn), fds[1], nil
}

type halfCloser interface {
	net.Conn
	CloseWrite() error
}

// Copies both ways; each side's end is passed on as a half close, and both
// close once both directions are done.
func relayStream(c halfCloser, u *net.UnixConn) {
	var wg sync.WaitGroup
	wg.Add(2)
	one := func(dst halfCloser, src net.Conn) {
		defer wg.Done()
		if _, err := io.Copy(dst, src); err != nil {
			dst.Close()
			src.Close()
			return
		}
		dst.CloseWrite()
	}
	go one(c, u)
	go one(u, c)
	wg.Wait()
	c.Close()
	u.Close()
}

// Each datagram on the local pair starts with its peer: the family (4 or
// 6), sixteen address bytes and the port, big-endian.
const headerLen = 19

func putHeader(b []byte, ap netip.AddrPort) {
	a := ap.Addr()
	b[0] = 6
	if a.Is4() || a.Is4In6() {
		b[0] = 4
	}
	a16 := a.As16()
	copy(b[1:17], a16[:])
	binary.BigEndian.PutUint16(b[17:19], ap.Port())
}

func parseHeader(b []byte) (netip.AddrPort, bool) {
	if len(b) < headerLen || (b[0] != 4 && b[0] != 6) {
		return netip.AddrPort{}, false
	}
	a := netip.AddrFrom16([16]byte(b[1:17]))
	if b[0] == 4 {
		a = a.Unmap()
	}
	return netip.AddrPortFrom(a, binary.BigEndian.Uint16(b[17:19])), true
}

func listenUDP(nd *node, args []byte) ([]byte, int, error) {
	var a struct{ Local string }
	if err := json.Unmarshal(args, &a); err != nil {
		return nil, -1, err
	}
	pc, err := nd.srv.ListenPacket("udp", net.JoinHostPort(a.Local, "0"))
	if err != nil {
		return nil, -1, err
	}
	mine, theirs, err := pair(syscall.SOCK_DGRAM)
	if err != nil {
		pc.Close()
		return nil, -1, err
	}
	go relayPackets(pc, mine)
	b, _ := json.Marshal(map[string]string{"local": pc.LocalAddr().String()})
	return b, theirs, nil
}

func relayPackets(pc net.PacketConn, u *net.UnixConn) {
	done := func() {
		pc.Close()
		u.Close()
	}
	go func() {
		defer done()
		buf := make([]byte, headerLen+65535)
		for {
			n, from, err := pc.ReadFrom(buf[headerLen:])
			if err != nil {
				return
			}
			ua, ok := from.(*net.UDPAddr)
			if !ok {
				continue
			}
			putHeader(buf, ua.AddrPort())
			if _, err := u.Write(buf[:headerLen+n]); err != nil {
				return
			}
		}
	}()
	defer done()
	buf := make([]byte, headerLen+65535)
	for {
		n, err := u.Read(buf)
		if err != nil {
			return
		}
		to, ok := parseHeader(buf[:n])
		if !ok {
			continue
		}
		pc.WriteTo(buf[headerLen:n], net.UDPAddrFromAddrPort(to))
	}
}
