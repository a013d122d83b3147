package main

import (
	"context"
	"encoding/json"
	"errors"
	"io"
	"net"
	"net/netip"
	"os"
	"path/filepath"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"tailscale.com/client/local"
	"tailscale.com/ipn"
	"tailscale.com/net/tsaddr"
	"tailscale.com/tailcfg"
	"tailscale.com/tsnet"
	"tailscale.com/wgengine/netstack"

	"talvane/tsbridge/internal/logic"
)

type node struct {
	srv  *tsnet.Server
	sink uint64
	dir  string

	peersMu sync.Mutex
	checked map[netip.Addr]bool // peers the first dial waited for
	login   logic.RunWait       // the backend's last error while not running

	watchCancel context.CancelFunc // ends the login watch
	running     bool               // the state the login watch saw last
	controlErr  string             // the last error from the coordination server
	resumed     atomic.Bool        // started on the state of an earlier run
}

func (nd *node) setControlErr(text string) {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	nd.controlErr = text
}

func (nd *node) controlErrText() string {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	return nd.controlErr
}

func (nd *node) loginErrText() string {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	return nd.login.LastErr
}

func (nd *node) setLoginErr(text string) {
	nd.peersMu.Lock()
	defer nd.peersMu.Unlock()
	nd.login.LastErr = text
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
		nd.login.LastErr = ""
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

func editPrefs(ctx context.Context, nd *node, prefs []byte) error {
	var mp ipn.MaskedPrefs
	if err := json.Unmarshal(prefs, &mp); err != nil {
		return err
	}
	lc, err := nd.srv.LocalClient()
	if err != nil {
		return err
	}
	_, err = lc.EditPrefs(ctx, &mp)
	return err
}

func status(ctx context.Context, nd *node, _ reply) (result, error) {
	lc, err := nd.srv.LocalClient()
	if err != nil {
		return none(), err
	}
	st, err := lc.Status(ctx)
	if err != nil {
		return none(), err
	}
	b, err := json.Marshal(st)
	res := none()
	res.data = b
	return res, err
}

// Waits until the node runs; a wait cut short by ctx says what the node
// last reported as wrong.
func ensureRunning(ctx context.Context, nd *node) (*local.Client, error) {
	lc, err := nd.srv.LocalClient()
	if err != nil {
		return nil, err
	}
	err = waitRunning(ctx, nd, lc)
	if err != nil && ctx.Err() != nil {
		err = withHealth(err, lc, nd.controlErrText())
	}
	return lc, err
}

func queryDNS(ctx context.Context, nd *node, name, qtype string) (result, error) {
	lc, err := ensureRunning(ctx, nd)
	if err != nil {
		return none(), err
	}
	b, _, err := lc.QueryDNS(ctx, name, qtype)
	res := none()
	res.data = b
	return res, err
}

// Node starts, one at a time: the library takes the folder for its log
// state from the process environment while it starts a node, and falls
// back to a system folder (made as root) when none is named there. Each
// node names its own state folder.
var startMu sync.Mutex

func start(nd *node) error {
	_, err := os.Stat(filepath.Join(nd.srv.Dir, "tailscaled.state"))
	nd.resumed.Store(err == nil)
	startMu.Lock()
	os.Setenv("TS_LOGS_DIR", nd.srv.Dir)
	err = nd.srv.Start()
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

// The bus from the current state on: one report per notification that says
// something the outbound reads.
func watch(ctx context.Context, nd *node, r reply) (result, error) {
	lc, err := nd.srv.LocalClient()
	if err != nil {
		return none(), err
	}
	w, err := lc.WatchIPNBus(ctx, ipn.NotifyInitialState)
	if err != nil {
		return none(), err
	}
	defer w.Close()
	for {
		n, err := w.Next()
		if err != nil {
			return none(), err
		}
		res := none()
		if n.State != nil {
			res.state = n.State.String()
		}
		if n.BrowseToURL != nil {
			res.browse = *n.BrowseToURL
		}
		if res.state == "" && res.browse == "" && n.ErrMessage == nil {
			continue
		}
		if n.ErrMessage != nil {
			r.send(false, errors.New(*n.ErrMessage), res)
			continue
		}
		r.item(res)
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
		state := ""
		if n.State != nil {
			state = n.State.String()
		}
		nd.peersMu.Lock()
		done, err := nd.login.Step(state, n.ErrMessage)
		nd.peersMu.Unlock()
		if done {
			return err
		}
		if state == "Running" {
			nd.setControlErr("")
		}
	}
}

// A wait cut short says what the node last reported as wrong (such as the
// last login error), so that it does not read as a bare time-out.
func withHealth(err error, lc *local.Client, controlErr string) error {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	var causes []string
	if st, serr := lc.StatusWithoutPeers(ctx); serr == nil {
		causes = st.Health
	}
	return logic.WithCause(err, append(causes, controlErr)...)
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

// The node's own addresses, once it runs.
func ownAddr(ctx context.Context, nd *node, remote netip.Addr) (netip.Addr, error) {
	if _, err := ensureRunning(ctx, nd); err != nil {
		return netip.Addr{}, err
	}
	ip4, ip6 := nd.srv.TailscaleIPs()
	return logic.LocalFor(ip4, ip6, remote), nil
}

func dialTCP(ctx context.Context, nd *node, to string) (result, error) {
	remote, err := logic.ParseRemote(to)
	if err != nil {
		return none(), err
	}
	local, err := ownAddr(ctx, nd, remote.Addr())
	if err != nil {
		return none(), err
	}
	ns, err := netstackOf(nd)
	if err != nil {
		return none(), err
	}
	awaitPeer(ctx, nd, remote.Addr())
	c, err := ns.DialContextTCPWithBind(ctx, local, remote)
	if err != nil {
		return none(), err
	}
	mine, theirs, err := pair(syscall.SOCK_STREAM)
	if err != nil {
		c.Close()
		return none(), err
	}
	go relayStream(c, mine)
	res := none()
	res.fd, res.local, res.remote = theirs, c.LocalAddr().String(), c.RemoteAddr().String()
	return res, nil
}

// How long one disco ping waits for its answer before the next is sent,
// how long the first dial through a peer waits at most, and how often it
// looks again at what it waits for.
const (
	peerPingWait  = 300 * time.Millisecond
	peerAwaitMost = 3500 * time.Millisecond
	peerPoll      = 50 * time.Millisecond
	peerSettle    = 500 * time.Millisecond
)

// Before the first dial through a peer, waits until the peer can answer:
// the dial's WireGuard handshake goes at once, and when its answer is lost
// the next one follows only five seconds later, as long as the kernel
// gives a whole dial. The answer is lost while the peer has not yet heard
// of this node (or of its new disco key, for a node that resumed) from the
// coordination server, and while the relay does not know this node yet
// (the peer answers through it until it has a direct path). So the wait
// lasts until the peer that carries the destination (the peer itself, the
// router of its subnet or the exit node, which an automatic choice may
// still have to pick) answers a disco ping and the node's home relay is
// connected. An address no peer carries goes on at once; one that is not
// ready within peerAwaitMost is dialled all the same.
func awaitPeer(ctx context.Context, nd *node, dst netip.Addr) {
	dst = dst.Unmap()
	if nd.peerChecked(dst) {
		return
	}
	lc, err := nd.srv.LocalClient()
	if err != nil {
		return
	}
	wctx, stop := context.WithTimeout(ctx, peerAwaitMost)
	defer stop()
	for wctx.Err() == nil {
		via, wait := carrierOf(wctx, nd, lc, dst)
		if !via.IsValid() && !wait {
			return
		}
		if via.IsValid() && nd.peerChecked(via) {
			nd.setPeerChecked(dst)
			return
		}
		if via.IsValid() && homeRelayConnected(wctx, nd, lc) && controlHasEndpoints(wctx, nd, lc) && pong(wctx, lc, via) &&
			(!nd.resumed.Load() || settled(wctx, lc, via)) {
			nd.setPeerChecked(via)
			nd.setPeerChecked(dst)
			return
		}
		select {
		case <-wctx.Done():
		case <-time.After(peerPoll):
		}
	}
}

// The peer that carries dst, or whether one may yet: a tailnet address the
// node's map does not hold yet, or an address outside the tailnet while an
// automatic exit node is still to be picked.
func carrierOf(ctx context.Context, nd *node, lc *local.Client, dst netip.Addr) (netip.Addr, bool) {
	st, err := lc.Status(ctx)
	if err != nil {
		return netip.Addr{}, false
	}
	inTailnet := tsaddr.IsTailscaleIP(dst)
	var exitID tailcfg.StableNodeID
	autoExit := false
	if !inTailnet {
		if prefs, err := lc.GetPrefs(ctx); err == nil {
			exitID, autoExit = prefs.ExitNodeID, prefs.AutoExitNode != ""
		}
	}
	var peers []logic.Peer
	for _, ps := range st.Peer {
		// The exit node the preferences name, also before the status
		// marks it as the one in use.
		p := logic.Peer{IPs: ps.TailscaleIPs, Exit: ps.ExitNode || (exitID != "" && ps.ID == exitID)}
		if ps.PrimaryRoutes != nil {
			p.Routes = ps.PrimaryRoutes.AsSlice()
		}
		peers = append(peers, p)
	}
	if via, ok := logic.Carrier(dst, inTailnet, peers); ok {
		return via, false
	}
	return netip.Addr{}, inTailnet || (autoExit && exitID == "")
}

// Whether the relay the node calls home has taken it in: the relay sends
// its first frame only once it has.
func homeRelayConnected(ctx context.Context, nd *node, lc *local.Client) bool {
	sys := nd.srv.Sys()
	if sys == nil {
		return false
	}
	ht, ok := sys.HealthTracker.GetOK()
	if !ok {
		return false
	}
	st, err := lc.StatusWithoutPeers(ctx)
	if err != nil || st.Self == nil || st.Self.Relay == "" {
		return false
	}
	dm, err := lc.CurrentDERPMap(ctx)
	if err != nil || dm == nil {
		return false
	}
	for id, r := range dm.Regions {
		if r != nil && r.RegionCode == st.Self.Relay {
			return !ht.GetDERPRegionReceivedTime(id).IsZero()
		}
	}
	return false
}

// Whether the coordination server hands out the node's current endpoints
// (its own map lists them): the peers learn them in the same round, and
// until then a peer answers a node that resumed on the endpoints of its
// last run.
func controlHasEndpoints(ctx context.Context, nd *node, lc *local.Client) bool {
	sys := nd.srv.Sys()
	if sys == nil {
		return false
	}
	ms, ok := sys.MagicSock.GetOK()
	if !ok {
		return false
	}
	raw, err := lc.DebugResultJSON(ctx, "current-netmap")
	if err != nil {
		return false
	}
	return logic.SelfHasPort(raw, ms.LocalPort())
}

// A peer that knew the node from an earlier run may still be taking in its
// new keys when it first answers; a second answer a moment later says it
// has.
func settled(ctx context.Context, lc *local.Client, ip netip.Addr) bool {
	select {
	case <-ctx.Done():
		return false
	case <-time.After(peerSettle):
	}
	return pong(ctx, lc, ip)
}

func pong(ctx context.Context, lc *local.Client, ip netip.Addr) bool {
	pctx, cancel := context.WithTimeout(ctx, peerPingWait)
	defer cancel()
	res, err := lc.Ping(pctx, ip, tailcfg.PingDisco)
	return err == nil && res != nil && res.Err == ""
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

func listenUDP(ctx context.Context, nd *node, v6 bool) (result, error) {
	family := netip.IPv4Unspecified()
	if v6 {
		family = netip.IPv6Unspecified()
	}
	local, err := ownAddr(ctx, nd, family)
	if err != nil {
		return none(), err
	}
	if !local.IsValid() {
		return none(), errors.New("tailscale: the node has no address of that family")
	}
	pc, err := nd.srv.ListenPacket("udp", net.JoinHostPort(local.String(), "0"))
	if err != nil {
		return none(), err
	}
	mine, theirs, err := pair(syscall.SOCK_DGRAM)
	if err != nil {
		pc.Close()
		return none(), err
	}
	go relayPackets(pc, mine)
	res := none()
	res.fd, res.local = theirs, pc.LocalAddr().String()
	return res, nil
}

func relayPackets(pc net.PacketConn, u *net.UnixConn) {
	done := func() {
		pc.Close()
		u.Close()
	}
	go func() {
		defer done()
		buf := make([]byte, logic.HeaderLen+65535)
		for {
			n, from, err := pc.ReadFrom(buf[logic.HeaderLen:])
			if err != nil {
				return
			}
			ua, ok := from.(*net.UDPAddr)
			if !ok {
				continue
			}
			logic.PutHeader(buf, ua.AddrPort())
			if _, err := u.Write(buf[:logic.HeaderLen+n]); err != nil {
				return
			}
		}
	}()
	defer done()
	buf := make([]byte, logic.HeaderLen+65535)
	for {
		n, err := u.Read(buf)
		if err != nil {
			return
		}
		to, ok := logic.ParseHeader(buf[:n])
		if !ok {
			continue
		}
		pc.WriteTo(buf[logic.HeaderLen:n], net.UDPAddrFromAddrPort(to))
	}
}
