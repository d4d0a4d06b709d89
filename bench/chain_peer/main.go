// chain_peer: the search chain on Go's net/http, the peer quenvar is measured
// against in bench/upstream_chain.sh. GET /search?keyword=… fetches the
// envelope, then the page it names, posts the analysis payload and streams
// the analysis reply back, as quenvar does.
//
// Each request builds its own client and transport: nothing (connections,
// TLS sessions) is shared between two requests, while the three calls of one
// request share one connection.
package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net/http"
	"net/url"
	"os"
	"time"
)

const (
	// Each upstream call, its body included, must finish within this.
	callBudget = 10 * time.Second
	// What an envelope and a page may grow to in memory.
	envelopeSizeLimit = 16 << 20
	pageSizeLimit     = 32 << 20
	relayPieceSize    = 64 << 10
)

var errTooLarge = errors.New("upstream body too large")

// The upstream's search reply; its member names match without regard to
// letter case.
type envelope struct {
	Code int64  `json:"code"`
	Msg  string `json:"msg"`
	Data string `json:"data"` // on success, the address of the page
}

// Members in the byte order of their names, as a map would write them.
type searchPayload struct {
	HTML    string `json:"html"`
	Keyword string `json:"keyword"`
}

type errorReply struct {
	Code    int64  `json:"code"`
	Message string `json:"message"`
}

type chainPeer struct {
	base  string         // absolute https address ending in "/"
	roots *x509.CertPool // the only CA the upstream is trusted with
}

func main() {
	port := flag.Int("port", 22345, "loopback port to listen on")
	base := flag.String("upstream", "https://127.0.0.1:22346/api/", "upstream base address, ending in /")
	caFile := flag.String("ca", "", "PEM file of the CA that signed the upstream's certificate")
	flag.Parse()

	roots, err := loadRoots(*caFile)
	if err != nil {
		log.Fatal(err)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/hello", hello)
	mux.Handle("/search", &chainPeer{base: *base, roots: roots})
	log.Fatal(http.ListenAndServe(fmt.Sprintf("127.0.0.1:%d", *port), mux))
}

func loadRoots(caFile string) (*x509.CertPool, error) {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		return nil, err
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		return nil, fmt.Errorf("no certificate in %s", caFile)
	}
	return roots, nil
}

func hello(w http.ResponseWriter, r *http.Request) {
	writeJSON(w, http.StatusOK, map[string]string{"message": "Hello, World!"})
}

func (p *chainPeer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodGet {
		writeJSON(w, http.StatusMethodNotAllowed, errorReply{http.StatusMethodNotAllowed, "Method Not Allowed"})
		return
	}
	keyword := r.URL.Query().Get("keyword")
	logRequest("Received search request for keyword: ", keyword)

	transport := p.freshTransport()
	defer transport.CloseIdleConnections()
	client := &http.Client{Transport: transport, Timeout: callBudget}

	reply, err := call(client, http.MethodGet, p.base+"search?keyword="+url.QueryEscape(keyword), nil)
	if err != nil {
		replyError(w, "外部服务请求失败", http.StatusBadGateway)
		return
	}
	defer reply.Body.Close()
	record, err := readEnvelope(reply.Body)
	if err != nil {
		replyError(w, "响应解析失败", http.StatusInternalServerError)
		return
	}
	if record.Code != 200 {
		writeJSON(w, http.StatusOK, record)
		return
	}

	page, err := call(client, http.MethodGet, record.Data, nil)
	if err != nil {
		replyError(w, "内容获取失败", http.StatusBadGateway)
		return
	}
	defer page.Body.Close()
	html, err := readWhole(page.Body, pageSizeLimit)
	if err != nil {
		replyError(w, "内容读取失败", http.StatusInternalServerError)
		return
	}

	payload, _ := json.Marshal(searchPayload{HTML: string(html), Keyword: keyword})
	analysis, err := call(client, http.MethodPost, p.base+"analysis/search", payload)
	if err != nil {
		replyError(w, "分析服务请求失败", http.StatusBadGateway)
		return
	}
	defer analysis.Body.Close()
	// Once bytes have gone out a failure cannot be reported; the caller
	// keeps what it got.
	w.Header().Set("Content-Type", "application/json")
	io.CopyBuffer(w, analysis.Body, make([]byte, relayPieceSize))
}

// A transport of the request's own: HTTP/1.1 over TLS 1.2 or later, no
// proxy, no session cache, trusting only the given CA.
func (p *chainPeer) freshTransport() *http.Transport {
	return &http.Transport{
		TLSClientConfig: &tls.Config{RootCAs: p.roots, MinVersion: tls.VersionTLS12},
		TLSNextProto:    map[string]func(string, *tls.Conn) http.RoundTripper{},
	}
}

// One upstream call; a body is always JSON. No User-Agent is sent, as
// quenvar sends none, so the upstream sees the same requests from both.
func call(client *http.Client, method, address string, body []byte) (*http.Response, error) {
	var content io.Reader
	if body != nil {
		content = bytes.NewReader(body)
	}
	request, err := http.NewRequest(method, address, content)
	if err != nil {
		return nil, err
	}
	request.Header.Set("User-Agent", "")
	if body != nil {
		request.Header.Set("Content-Type", "application/json")
	}
	return client.Do(request)
}

// The first JSON value of the body. The rest is read too, so that the
// connection is free to carry the page call.
func readEnvelope(body io.Reader) (envelope, error) {
	var record envelope
	limited := &io.LimitedReader{R: body, N: envelopeSizeLimit + 1}
	if err := json.NewDecoder(limited).Decode(&record); err != nil {
		return record, err
	}
	if _, err := io.Copy(io.Discard, limited); err != nil {
		return record, err
	}
	if limited.N == 0 {
		return record, errTooLarge
	}
	return record, nil
}

func readWhole(body io.Reader, limit int64) ([]byte, error) {
	whole, err := io.ReadAll(io.LimitReader(body, limit+1))
	if err == nil && int64(len(whole)) > limit {
		err = errTooLarge
	}
	return whole, err
}

func replyError(w http.ResponseWriter, message string, status int) {
	writeJSON(w, status, errorReply{int64(status), message})
}

// The JSON text and one line feed, with <, > and & escaped.
func writeJSON(w http.ResponseWriter, status int, value any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(value)
}

// One console line per request: control bytes of the echoed text are
// written as \xNN.
func logRequest(prefix, echoed string) {
	line := []byte(prefix)
	for i := 0; i < len(echoed); i++ {
		c := echoed[i]
		if c < 0x20 || c == 0x7f {
			line = append(line, fmt.Sprintf(`\x%02x`, c)...)
		} else {
			line = append(line, c)
		}
	}
	os.Stderr.Write(append(line, '\n'))
}
