#!/usr/bin/env python3
"""A webhook server for the Windows end-to-end run: listens on 127.0.0.1,
answers every POST as Discord answers a post it took (200 with the message
as JSON when the query says wait=true, 204 otherwise) and records each
request in a folder of its own, OUT/NNN/, numbered in arrival order:

  request.json   method, target, content type, and the fields of a
                 form-urlencoded body or the parts of a multipart one (name,
                 file name, content type, size, and the text of a part
                 without a file name), in the order they came
  part-K-NAME    the bytes of each part with a file name

The folder appears whole (written under a temporary name, then renamed), so
that a reader never sees half of it. Usage:
  webhook_recorder.py OUT PORT_FILE    writes the port it listens on to PORT_FILE
"""

import email.parser
import email.policy
import http.server
import json
import os
import sys
import threading
import urllib.parse


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    count = 0
    out = "."

    def log_message(self, fmt, *args):
        sys.stderr.write("webhook_recorder: " + (fmt % args) + "\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        content_type = self.headers.get("Content-Type", "")
        with Recorder.lock:
            Recorder.count += 1
            number = Recorder.count
        folder = os.path.join(Recorder.out, "%03d" % number)
        temporary = folder + ".part"
        os.makedirs(temporary)
        record = {"method": "POST", "target": self.path, "content_type": content_type}
        if content_type.startswith("application/x-www-form-urlencoded"):
            record["form"] = dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True))
        elif content_type.startswith("multipart/form-data"):
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
            parts = []
            for k, part in enumerate(message.iter_parts()):
                data = part.get_payload(decode=True) or b""
                entry = {"name": part.get_param("name", header="content-disposition"),
                         "filename": part.get_filename(),
                         "content_type": part.get("Content-Type"),
                         "size": len(data)}
                if entry["filename"]:
                    stored = "part-%d-%s" % (k, os.path.basename(entry["filename"]))
                    with open(os.path.join(temporary, stored), "wb") as f:
                        f.write(data)
                    entry["stored"] = stored
                else:
                    entry["text"] = data.decode("utf-8", "replace")
                parts.append(entry)
            record["parts"] = parts
        with open(os.path.join(temporary, "request.json"), "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False, indent=1)
        os.rename(temporary, folder)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if query.get("wait", [""])[-1].lower() in ("true", "1"):
            text = record.get("form", {}).get("content", "")
            for part in record.get("parts", []):
                if part["name"] == "content":
                    text = part.get("text", "")
            message = json.dumps({"id": str(1200000000000000000 + number), "type": 0,
                                  "content": text}).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(message)))
            self.end_headers()
            self.wfile.write(message)
        else:
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()


def main():
    Recorder.out = sys.argv[1]
    os.makedirs(Recorder.out, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    with open(sys.argv[2] + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[2] + ".part", sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
