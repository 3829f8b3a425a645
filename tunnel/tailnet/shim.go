// Package main is the tunnel's tailnet node: Tailscale's embeddable node
// (tsnet) behind a narrow C interface, built as a C archive and linked into
// the C++ program. Connections cross to C++ as socket descriptors: each
// tailnet connection is bridged to one end of a socketpair, copying both
// ways with half-close per direction.
package main

/*
#include <stdlib.h>
*/
import "C"

import (
	"context"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"net/netip"
	"os"
	"runtime"
	"strings"
	"sync"
	"syscall"
	"time"
	"unsafe"

	"golang.org/x/sys/unix"
	"tailscale.com/ipn"
	"tailscale.com/ipn/ipnstate"
	"tailscale.com/logtail"
	"tailscale.com/tsnet"
)

func init() {
	// The node's log is discarded and never uploaded: the library's own
	// kill switch, not a setting in the environment, which the tunnel's
	// shells inherit.
	logtail.Disable()
}

// vt_init returns once the Go runtime and this package are initialised.
// The runtime starts alongside the program's main; calling any exported
// function first waits for it, so that nothing in the program touches the
// environment while the runtime reads it.
//
//export vt_init
func vt_init() {}

type node struct {
	srv       *tsnet.Server
	mu        sync.Mutex // guards listeners
	listeners []*listener
}

// accepted is one bridged connection and the peer's tailnet address.
type accepted struct {
	fd     int
	source string
}

type listener struct {
	ln    net.Listener
	conns chan accepted // bridged descriptors, ready for C++
	done  chan struct{}
	once  sync.Once
}

var (
	mu        sync.Mutex // guards nodes, listeners and next
	nodes                = map[C.int]*node{}
	listeners            = map[C.int]*listener{}
	next      C.int      = 1
)

func setError(out **C.char, err error) {
	if out != nil && err != nil {
		*out = C.CString(err.Error())
	}
}

func register[T any](table map[C.int]T, value T) C.int {
	mu.Lock()
	defer mu.Unlock()
	id := next
	next++
	table[id] = value
	return id
}

func lookupNode(id C.int) *node {
	mu.Lock()
	defer mu.Unlock()
	return nodes[id]
}

// cancelOn cancels ctx once fd (an eventfd of the tunnel's shutdown) is readable.
func cancelOn(ctx context.Context, cancel context.CancelFunc, fd int) {
	fds := []unix.PollFd{{Fd: int32(fd), Events: unix.POLLIN}}
	for ctx.Err() == nil {
		n, err := unix.Poll(fds, 100)
		if err == nil && n > 0 {
			cancel()
			return
		}
	}
}

// The variables the tailnet library reads credentials from (tsnet's
// getAuthKey, getClientSecret, getClientID, getIDToken, getAudience).
var credentialVariables = []string{"TS_AUTHKEY", "TS_AUTH_KEY", "TS_CLIENT_SECRET", "TS_CLIENT_ID", "TS_ID_TOKEN", "TS_AUDIENCE"}

//export vt_node_start
func vt_node_start(hostname, dir, controlURL, authKey *C.char, timeoutMs C.int, cancelFd C.int,
	addrsOut **C.char, errOut **C.char) C.int {
	// An empty control URL means the default service, stated here so that
	// the library does not take one from the environment instead.
	control := C.GoString(controlURL)
	if control == "" {
		control = ipn.DefaultControlURL
	}
	srv := &tsnet.Server{
		Hostname:   C.GoString(hostname),
		Dir:        C.GoString(dir),
		ControlURL: control,
		AuthKey:    C.GoString(authKey),
		Ephemeral:  false,
		Logf:       func(string, ...any) {},
		UserLogf:   log.New(os.Stderr, "", log.LstdFlags).Printf,
	}
	// Every packet of a terminal crosses two user-space network stacks and
	// WireGuard in a chain of goroutine hand-offs. With one P they pass on
	// the same thread; with one per core many wake an idle thread on another
	// core (a keystroke's round trip: 78 context switches, 51 with one P, 18
	// in local mode; a quarter of its time). A node's terminals need less
	// than a core; GOMAXPROCS in the environment still decides.
	if os.Getenv("GOMAXPROCS") == "" {
		runtime.GOMAXPROCS(1)
	}
	ctx, cancel := context.WithTimeout(context.Background(), time.Duration(timeoutMs)*time.Millisecond)
	defer cancel()
	if cancelFd >= 0 {
		go cancelOn(ctx, cancel, int(cancelFd))
	}
	status, err := srv.Up(ctx)
	// The node has read its credentials (its own fields first, then these
	// variables); they leave the process's environment, Go's copy and,
	// through cgo, the C library's, so that nothing started later gets them.
	for _, name := range credentialVariables {
		os.Unsetenv(name)
	}
	if err == nil && len(status.TailscaleIPs) == 0 {
		err = errors.New("the node has no address")
	}
	if err != nil {
		srv.Close()
		setError(errOut, err)
		return 0
	}
	addrs := make([]string, 0, len(status.TailscaleIPs))
	for _, ip := range status.TailscaleIPs {
		addrs = append(addrs, ip.String())
	}
	*addrsOut = C.CString(strings.Join(addrs, ","))
	return register(nodes, &node{srv: srv})
}

const bridgeBufferBytes = 256 << 10

// closeOnExecSocketpair makes a stream socketpair whose ends are closed on
// exec. Not every platform has SOCK_CLOEXEC, so the flag is set after the
// call, under the lock that Go's own fork takes (the program's C++ side
// closes every inherited descriptor in its children anyway).
func closeOnExecSocketpair() ([2]int, error) {
	syscall.ForkLock.RLock()
	defer syscall.ForkLock.RUnlock()
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM, 0)
	if err != nil {
		return fds, err
	}
	for _, fd := range fds {
		syscall.CloseOnExec(fd)
		if runtime.GOOS == "darwin" {
			// macOS gives a socket pair 8 KiB buffers, a hand-off
			// between the two sides for every 8 KiB of a download;
			// Linux's are about 200 KiB.
			syscall.SetsockoptInt(fd, syscall.SOL_SOCKET, syscall.SO_SNDBUF, bridgeBufferBytes)
			syscall.SetsockoptInt(fd, syscall.SOL_SOCKET, syscall.SO_RCVBUF, bridgeBufferBytes)
		}
	}
	return fds, nil
}

// bridge hands a tailnet connection to C++ as one end of a socketpair.
func bridge(conn net.Conn) (int, error) {
	fds, err := closeOnExecSocketpair()
	if err != nil {
		return -1, err
	}
	file := os.NewFile(uintptr(fds[1]), "tailnet-bridge")
	local, err := net.FileConn(file)
	file.Close()
	if err != nil {
		syscall.Close(fds[0])
		return -1, err
	}
	var wg sync.WaitGroup
	wg.Add(2)
	pump := func(dst, src net.Conn) {
		defer wg.Done()
		io.Copy(dst, src)
		if hc, ok := dst.(interface{ CloseWrite() error }); ok {
			hc.CloseWrite()
		} else {
			dst.Close()
		}
	}
	go pump(local, conn)
	go pump(conn, local)
	go func() {
		wg.Wait()
		local.Close()
		conn.Close()
	}()
	return fds[0], nil
}

//export vt_node_listen
func vt_node_listen(id C.int, errOut **C.char) C.int {
	n := lookupNode(id)
	if n == nil {
		setError(errOut, errors.New("no such node"))
		return 0
	}
	ln, err := n.srv.Listen("tcp", ":2222")
	if err != nil {
		setError(errOut, err)
		return 0
	}
	l := &listener{ln: ln, conns: make(chan accepted, 64), done: make(chan struct{})}
	// Accepting goes on by itself: the node drops a connection that is not
	// accepted promptly.
	go func() {
		defer close(l.conns)
		for {
			conn, err := ln.Accept()
			if err != nil {
				return
			}
			source := ""
			if addr, ok := conn.RemoteAddr().(*net.TCPAddr); ok {
				source = addr.IP.String()
			}
			fd, err := bridge(conn)
			if err != nil {
				conn.Close()
				continue
			}
			select {
			case l.conns <- accepted{fd, source}:
			case <-l.done:
				syscall.Close(fd)
				return
			}
		}
	}()
	n.mu.Lock()
	n.listeners = append(n.listeners, l)
	n.mu.Unlock()
	return register(listeners, l)
}

// vt_listener_accept gives the next connection's descriptor, -2 when none
// came within the timeout, -1 once the listener is closed; with a
// descriptor, the peer's address in *source (freed with vt_free).
//
//export vt_listener_accept
func vt_listener_accept(id C.int, timeoutMs C.int, source **C.char) C.int {
	mu.Lock()
	l := listeners[id]
	mu.Unlock()
	if l == nil {
		return -1
	}
	select {
	case conn, ok := <-l.conns:
		if !ok {
			return -1
		}
		*source = C.CString(conn.source)
		return C.int(conn.fd)
	case <-time.After(time.Duration(timeoutMs) * time.Millisecond):
		return -2
	}
}

func (l *listener) close() {
	l.once.Do(func() {
		close(l.done)
		l.ln.Close()
		// Descriptors bridged but never taken are released.
		for conn := range l.conns {
			syscall.Close(conn.fd)
		}
	})
}

//export vt_listener_close
func vt_listener_close(id C.int) {
	mu.Lock()
	l := listeners[id]
	delete(listeners, id)
	mu.Unlock()
	if l != nil {
		l.close()
	}
}

// resolve finds the tailnet address that host names: an address or name of
// this node or of one of its peers, and that peer (nil for this node). The
// dialer never reaches the host network.
func (n *node) resolve(ctx context.Context, host string) (netip.Addr, *ipnstate.PeerStatus, error) {
	lc, err := n.srv.LocalClient()
	if err != nil {
		return netip.Addr{}, nil, err
	}
	st, err := lc.Status(ctx)
	if err != nil {
		return netip.Addr{}, nil, err
	}
	ip, parseErr := netip.ParseAddr(host)
	wanted := strings.TrimSuffix(strings.ToLower(host), ".")
	peers := []*ipnstate.PeerStatus{st.Self}
	for _, peer := range st.Peer {
		peers = append(peers, peer)
	}
	for _, peer := range peers {
		for _, addr := range peer.TailscaleIPs {
			if parseErr == nil && addr == ip {
				return addr, selfAsNil(st, peer), nil
			}
		}
		if parseErr != nil && len(peer.TailscaleIPs) > 0 {
			name := strings.TrimSuffix(strings.ToLower(peer.DNSName), ".")
			if name == wanted || strings.ToLower(peer.HostName) == wanted || strings.HasPrefix(name, wanted+".") {
				return peer.TailscaleIPs[0], selfAsNil(st, peer), nil
			}
		}
	}
	return netip.Addr{}, nil, fmt.Errorf("%s is not on the tailnet", host)
}

func selfAsNil(st *ipnstate.Status, peer *ipnstate.PeerStatus) *ipnstate.PeerStatus {
	if peer == st.Self {
		return nil
	}
	return peer
}

func reachable(peer *ipnstate.PeerStatus) bool {
	return peer.Relay != "" || peer.CurAddr != "" || len(peer.Addrs) > 0
}

// awaitPath waits, for a few seconds at most, until this node knows a way
// to a peer: a peer that has just joined is in the map before its relay and
// addresses are. A connection begun before then loses its first WireGuard
// handshake, which is tried again only after 5 s.
func (n *node) awaitPath(ctx context.Context, host string, peer *ipnstate.PeerStatus) {
	ctx, cancel := context.WithTimeout(ctx, 5*time.Second)
	defer cancel()
	for peer != nil && !reachable(peer) {
		select {
		case <-ctx.Done():
			return
		case <-time.After(50 * time.Millisecond):
		}
		var err error
		if _, peer, err = n.resolve(ctx, host); err != nil {
			return
		}
	}
}

//export vt_node_dial
func vt_node_dial(id C.int, address *C.char, timeoutMs C.int, errOut **C.char) C.int {
	n := lookupNode(id)
	if n == nil {
		setError(errOut, errors.New("no such node"))
		return -1
	}
	ctx, cancel := context.WithTimeout(context.Background(), time.Duration(timeoutMs)*time.Millisecond)
	defer cancel()
	host, port, err := net.SplitHostPort(C.GoString(address))
	if err != nil {
		setError(errOut, err)
		return -1
	}
	ip, peer, err := n.resolve(ctx, host)
	if err != nil {
		setError(errOut, err)
		return -1
	}
	n.awaitPath(ctx, host, peer)
	conn, err := n.srv.Dial(ctx, "tcp", net.JoinHostPort(ip.String(), port))
	if err != nil {
		setError(errOut, err)
		return -1
	}
	fd, err := bridge(conn)
	if err != nil {
		conn.Close()
		setError(errOut, err)
		return -1
	}
	return C.int(fd)
}

//export vt_node_close
func vt_node_close(id C.int, errOut **C.char) C.int {
	mu.Lock()
	n := nodes[id]
	delete(nodes, id)
	mu.Unlock()
	if n == nil {
		return 0
	}
	n.mu.Lock()
	for _, l := range n.listeners {
		l.close()
	}
	n.mu.Unlock()
	if err := n.srv.Close(); err != nil {
		setError(errOut, err)
		return -1
	}
	return 0
}

//export vt_free
func vt_free(p *C.char) { C.free(unsafe.Pointer(p)) }

func main() {}
