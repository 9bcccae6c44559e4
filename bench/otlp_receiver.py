# A stand-in OTLP receiver for the benchmarks: reads each request whole, answers an empty
# (fully successful) response, prints the port it listens on, and, when given a file, keeps a
# count of requests and bytes in it.
import http.server
import sys

stats = sys.argv[1] if len(sys.argv) > 1 else None


class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    requests = 0
    bytes = 0

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        self.rfile.read(n)
        H.requests += 1
        H.bytes += n
        if stats:
            with open(stats, "w") as f:
                f.write(f"{H.requests} requests, {H.bytes} bytes\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
