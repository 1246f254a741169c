#!/usr/bin/python3
"""A signature-checking front for the local S3 server used by the tests.

s3rver accepts any signature, so every request passes through here first:
the SigV4 Authorization header is recomputed with botocore (the reference
signer) from the headers the request says it signed, the payload hash is
checked against the body, and only a request that matches reaches s3rver.
A mismatch answers 403 with an S3 error document, as a real service does.

usage: verify_proxy.py LISTEN_PORT UPSTREAM_PORT ACCESS_KEY SECRET_KEY
Prints "ready PORT" once listening.
"""
import hashlib
import http.client
import http.server
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LISTEN, UPSTREAM, ACCESS, SECRET = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]


def expected_authorization(method, host, path, headers, signed, body, region):
    url = "http://" + host + path
    req = AWSRequest(method=method, url=url, data=body)
    for name in signed:
        if name != "host":
            req.headers[name] = headers.get(name, "")
    auth = S3SigV4Auth(Credentials(ACCESS, SECRET), "s3", region)
    req.context["timestamp"] = headers.get("x-amz-date", "")
    req.context["payload_signing_enabled"] = True
    canonical = auth.canonical_request(req)
    string_to_sign = auth.string_to_sign(req, canonical)
    signature = auth.signature(string_to_sign, req)
    scope = "/".join([headers.get("x-amz-date", "")[:8], region, "s3", "aws4_request"])
    return "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        ACCESS, scope, ";".join(signed), signature)


def s3_error(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code>"
            "<Message>%s</Message></Error>" % (code, message)).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        problem = self.check(headers, body)
        if problem:
            self.reply(403, {"Content-Type": "application/xml"}, s3_error(*problem))
            return
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=30)
        # The signature was checked here; s3rver knows only its own key, so it
        # gets the request unsigned.
        forward = {k: v for k, v in self.headers.items() if k.lower() not in ("expect", "authorization")}
        conn.request(self.command, self.path, body=body, headers=forward)
        resp = conn.getresponse()
        data = resp.read()
        out = {k: v for k, v in resp.getheaders()
               if k.lower() not in ("transfer-encoding", "connection", "content-length")}
        self.reply(resp.status, out, data)
        conn.close()

    def check(self, headers, body):
        auth = headers.get("authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return ("AccessDenied", "SigV4 header authentication required")
        fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        credential = fields.get("Credential", "").split("/")
        if len(credential) != 5 or credential[0] != ACCESS:
            return ("InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist.")
        payload_hash = headers.get("x-amz-content-sha256", "")
        if payload_hash != hashlib.sha256(body).hexdigest():
            return ("XAmzContentSHA256Mismatch", "The provided payload hash does not match.")
        signed = fields.get("SignedHeaders", "").split(";")
        want = expected_authorization(self.command, headers.get("host", ""), self.path, headers,
                                      signed, body, credential[2])
        if want != auth:
            # The test's log shows what was expected; the secret is never in it.
            print("signature mismatch for %s %s: signed %s" % (self.command, self.path, ";".join(signed)),
                  file=sys.stderr, flush=True)
            return ("SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you provided.")
        return None

    def reply(self, status, headers, data):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_HEAD = do_POST = do_DELETE = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", LISTEN), Handler)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
