// The box's side of the P2P tunnel, written against independent libraries
// (quic-go, hashicorp yamux, vmihailenco msgpack) so that our own QUIC
// transport, multiplexer and control messages are checked by code we did
// not write.
//
//	gopeer -tcp 127.0.0.1:0
//	gopeer -quic 127.0.0.1:0 [-alpn ID]
//	gopeer -bench 127.0.0.1:PORT [-size BYTES] [-only down|up]
//	gopeer -bench-quic 127.0.0.1:PORT [-size BYTES] [-alpn ID] [-only down|up]
//	gopeer -quic-dial 127.0.0.1:PORT [-first-byte N] [-echo BYTES] [-alpn ID]
//
// Listens on TCP or QUIC; every accepted connection (for QUIC: its first
// stream, after the byte 42) carries one yamux session in the client role,
// whose streams each start with a control request. Prints "PORT <n>" once
// listening and one line per request served; "QUIC CLOSED <error>" when a
// QUIC connection ends.
// With -bench / -bench-quic it is instead the client side (yamux server
// role) against such a peer and prints the speed tests' results as
// "DOWN <MiB/s>" and "UP <MiB/s>"; -only runs one of the two, so that a
// process's CPU time belongs to one direction.
// With -quic-dial it dials a QUIC listener, writes the first byte, echoes
// BYTES random bytes through the stream and prints "ECHO OK", or prints
// "QUIC CLOSED <error>" when the listener closes the connection.
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"
	"github.com/vmihailenco/msgpack/v5"
)

// tlsConfig is the tunnel's TLS set-up: a P-256 key with a self-signed
// certificate whose only field is serial number 1, no peer verification,
// and one ALPN protocol.
func tlsConfig(alpn string) (*tls.Config, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	der, err := x509.CreateCertificate(rand.Reader, &x509.Certificate{SerialNumber: big.NewInt(1)},
		&x509.Certificate{SerialNumber: big.NewInt(1)}, &key.PublicKey, key)
	if err != nil {
		return nil, err
	}
	return &tls.Config{
		Certificates:       []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
		InsecureSkipVerify: true,
		NextProtos:         []string{alpn},
	}, nil
}

// quicStream gives a QUIC stream the Close of a whole connection end, as
// yamux expects of its transport.
type quicStream struct {
	quic.Stream
	conn quic.Connection
}

func (q quicStream) Close() error {
	q.Stream.CancelRead(0)
	q.Stream.Close()
	return nil
}

func serveQuic(addr, alpn string) error {
	conf, err := tlsConfig(alpn)
	if err != nil {
		return err
	}
	l, err := quic.ListenAddr(addr, conf, nil)
	if err != nil {
		return err
	}
	fmt.Println("PORT", l.Addr().(*net.UDPAddr).Port)
	for {
		conn, err := l.Accept(context.Background())
		if err != nil {
			return err
		}
		fmt.Println("QUIC CONN", conn.RemoteAddr(), conn.ConnectionState().TLS.NegotiatedProtocol)
		go func() {
			s, err := conn.AcceptStream(context.Background())
			if err != nil {
				fmt.Println("QUIC CLOSED", err)
				return
			}
			var first [1]byte
			if _, err := io.ReadFull(s, first[:]); err != nil || first[0] != 42 {
				fmt.Println("BAD ANSWER", first[0], err)
				conn.CloseWithError(0, "bad ultimate answer")
				return
			}
			go func() {
				<-conn.Context().Done()
				_, err := conn.AcceptStream(context.Background())
				fmt.Println("QUIC CLOSED", err)
			}()
			serveSession(quicStream{s, conn})
		}()
	}
}

func dialQuic(addr, alpn string) (quic.Connection, quic.Stream, error) {
	conf, err := tlsConfig(alpn)
	if err != nil {
		return nil, nil, err
	}
	conn, err := quic.DialAddr(addr, conf, nil)
	if err != nil {
		return nil, nil, err
	}
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		conn.CloseWithError(0, "fail to open stream")
		return nil, nil, err
	}
	return conn, s, nil
}

// dialCheck is a dialer against our listening side.
func dialCheck(addr, alpn string, firstByte, echo int) error {
	conn, s, err := dialQuic(addr, alpn)
	if err != nil {
		return err
	}
	if _, err := s.Write([]byte{byte(firstByte)}); err != nil {
		return err
	}
	if firstByte != 42 {
		<-conn.Context().Done()
		_, err := conn.AcceptStream(context.Background())
		fmt.Println("QUIC CLOSED", err)
		return nil
	}
	data := make([]byte, echo)
	rand.Read(data)
	go s.Write(data)
	got := make([]byte, echo)
	if _, err := io.ReadFull(s, got); err != nil {
		return err
	}
	if !bytes.Equal(got, data) {
		return errors.New("echo differs")
	}
	fmt.Println("ECHO OK", echo)
	conn.CloseWithError(0, "proxy closed")
	return nil
}

type ConnReq struct {
	Act  string `msgpack:"act"`
	Addr string `msgpack:"addr"`
}

type ConnResp struct {
	Code int    `msgpack:"code"`
	Msg  string `msgpack:"msg"`
}

func writeResp(w io.Writer, code int, msg string) error {
	b, err := msgpack.Marshal(&ConnResp{Code: code, Msg: msg})
	if err != nil {
		return err
	}
	_, err = w.Write(b)
	return err
}

// readReq decodes one request, reading byte by byte so that nothing after it
// is taken from the stream.
func readReq(s io.Reader) (ConnReq, error) {
	var req ConnReq
	br := &byteReader{r: s}
	err := msgpack.NewDecoder(br).Decode(&req)
	if err == nil && br.held {
		err = errors.New("decoder left a byte pushed back")
	}
	return req, err
}

// byteReader lets the decoder peek one byte without a read-ahead buffer.
type byteReader struct {
	r    io.Reader
	last byte
	held bool
}

func (b *byteReader) Read(p []byte) (int, error) {
	if len(p) == 0 {
		return 0, nil
	}
	if b.held {
		b.held = false
		p[0] = b.last
		return 1, nil
	}
	return b.r.Read(p)
}

func (b *byteReader) ReadByte() (byte, error) {
	if b.held {
		b.held = false
		return b.last, nil
	}
	var one [1]byte
	if _, err := io.ReadFull(b.r, one[:]); err != nil {
		return 0, err
	}
	b.last = one[0]
	return b.last, nil
}

func (b *byteReader) UnreadByte() error {
	b.held = true
	return nil
}

func serveStream(sess *yamux.Session, s net.Conn) {
	defer s.Close()
	req, err := readReq(s)
	if err != nil {
		fmt.Println("BAD REQUEST", err)
		return
	}
	fmt.Println("REQUEST", req.Act, req.Addr)
	switch req.Act {
	case "ping":
		writeResp(s, 0, "")
	case "tcp":
		c, err := net.Dial("tcp", req.Addr)
		if err != nil {
			writeResp(s, 1, err.Error())
			return
		}
		defer c.Close()
		if writeResp(s, 0, "") != nil {
			return
		}
		var wg sync.WaitGroup
		wg.Add(1)
		go func() {
			io.Copy(c, s)
			c.(*net.TCPConn).CloseWrite()
			wg.Done()
		}()
		io.Copy(s, c)
		s.Close()
		wg.Wait()
	case "speedTestDown":
		n, _ := strconv.Atoi(req.Addr)
		if writeResp(s, 0, "") != nil {
			return
		}
		block := make([]byte, 1024)
		for sent := 0; sent < n; sent += len(block) {
			if _, err := s.Write(block[:min(len(block), n-sent)]); err != nil {
				return
			}
		}
	case "speedTestUp":
		n, _ := strconv.Atoi(req.Addr)
		if writeResp(s, 0, "") != nil {
			return
		}
		got, err := io.CopyN(io.Discard, s, int64(n))
		if err != nil {
			fmt.Println("SPEED UP SHORT", got, err)
			return
		}
		writeResp(s, 0, "")
		fmt.Println("SPEED UP DONE", got)
	case "echoTest":
		if writeResp(s, 0, "") != nil {
			return
		}
		n, _ := io.Copy(s, s)
		fmt.Println("ECHO DONE", n)
	case "terminate":
		fmt.Println("TERMINATE")
		sess.Close()
	default:
		writeResp(s, 2, "unknown action "+req.Act)
	}
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func serveSession(conn io.ReadWriteCloser) {
	cfg := yamux.DefaultConfig()
	sess, err := yamux.Client(conn, cfg)
	if err != nil {
		fmt.Println("SESSION ERROR", err)
		return
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			fmt.Println("SESSION END", err)
			return
		}
		go serveStream(sess, s)
	}
}

func request(sess *yamux.Session, act, addr string) (*yamux.Stream, error) {
	s, err := sess.OpenStream()
	if err != nil {
		return nil, err
	}
	b, _ := msgpack.Marshal(&ConnReq{Act: act, Addr: addr})
	if _, err := s.Write(b); err != nil {
		s.Close()
		return nil, err
	}
	var resp ConnResp
	if err := msgpack.NewDecoder(&byteReader{r: s}).Decode(&resp); err != nil {
		s.Close()
		return nil, err
	}
	return s, nil
}

func mibPerSecond(n int64, d time.Duration) float64 { return float64(n) / 1048576 / d.Seconds() }

func bench(c io.ReadWriteCloser, size int, only string) error {
	sess, err := yamux.Server(c, yamux.DefaultConfig())
	if err != nil {
		return err
	}
	defer sess.Close()
	if only != "up" {
		if err := benchDown(sess, size); err != nil {
			return err
		}
	}
	if only != "down" {
		return benchUp(sess, size)
	}
	return nil
}

func benchDown(sess *yamux.Session, size int) error {
	s, err := request(sess, "speedTestDown", strconv.Itoa(size))
	if err != nil {
		return err
	}
	start := time.Now()
	got, _ := io.Copy(io.Discard, s)
	fmt.Printf("DOWN %.2f\n", mibPerSecond(got, time.Since(start)))
	s.Close()
	return nil
}

func benchUp(sess *yamux.Session, size int) error {
	s, err := request(sess, "speedTestUp", strconv.Itoa(size))
	if err != nil {
		return err
	}
	block := make([]byte, 1024)
	for i := range block {
		block[i] = byte(i)
	}
	start := time.Now()
	var sent int64
	for off := 0; off < size; off += len(block) {
		n, err := s.Write(block)
		sent += int64(n)
		if err != nil {
			return err
		}
	}
	var receipt ConnResp
	if err := msgpack.NewDecoder(&byteReader{r: s}).Decode(&receipt); err != nil {
		return err
	}
	fmt.Printf("UP %.2f\n", mibPerSecond(sent, time.Since(start)))
	s.Close()
	return nil
}

func main() {
	tcpAddr := flag.String("tcp", "", "listen for plain TCP tunnels on this address")
	quicAddr := flag.String("quic", "", "listen for QUIC tunnels on this address")
	benchAddr := flag.String("bench", "", "run the speed tests against a peer at this address")
	benchQuic := flag.String("bench-quic", "", "run the speed tests against a QUIC peer at this address")
	quicDial := flag.String("quic-dial", "", "dial a QUIC listener at this address and echo through it")
	alpn := flag.String("alpn", "mrlnp2ptunnel0a1b2c3d4e5f6a7b8c9", "the tunnel's ALPN protocol")
	firstByte := flag.Int("first-byte", 42, "with -quic-dial: the stream's first byte")
	echo := flag.Int("echo", 1<<20, "with -quic-dial: bytes to echo")
	size := flag.Int("size", 64<<20, "bytes per speed test")
	only := flag.String("only", "", "with -bench / -bench-quic: run only the \"down\" or the \"up\" test")
	flag.Parse()
	log.SetOutput(os.Stderr)
	fail := func(err error) {
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
	switch {
	case *benchAddr != "":
		c, err := net.Dial("tcp", *benchAddr)
		fail(err)
		fail(bench(c, *size, *only))
		return
	case *benchQuic != "":
		conn, s, err := dialQuic(*benchQuic, *alpn)
		fail(err)
		_, err = s.Write([]byte{42})
		fail(err)
		fail(bench(quicStream{s, conn}, *size, *only))
		conn.CloseWithError(0, "proxy closed")
		return
	case *quicDial != "":
		fail(dialCheck(*quicDial, *alpn, *firstByte, *echo))
		return
	case *quicAddr != "":
		fail(serveQuic(*quicAddr, *alpn))
		return
	}
	if *tcpAddr == "" {
		fmt.Fprintln(os.Stderr, "usage: gopeer -tcp ADDR | -quic ADDR | -bench ADDR | -bench-quic ADDR | -quic-dial ADDR")
		os.Exit(2)
	}
	l, err := net.Listen("tcp", *tcpAddr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println("PORT", l.Addr().(*net.TCPAddr).Port)
	for {
		c, err := l.Accept()
		if err != nil {
			os.Exit(1)
		}
		go serveSession(c)
	}
}
