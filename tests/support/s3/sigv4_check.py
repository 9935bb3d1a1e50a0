#!/usr/bin/env python3
# Recomputes the SigV4 signature of one recorded HTTP request with botocore and
# compares it with the signature the request carries. Input on stdin (JSON):
# method, target, headers (lower-case name -> value), secret. Output: "match"
# or "mismatch <expected>" and exit code 0, or an error text and exit code 2.
import json
import re
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

data = json.load(sys.stdin)
headers = data["headers"]
authorization = headers.get("authorization", "")
found = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]*)/(\d{8})/([^/]*)/([^/]*)/aws4_request, "
                 r"SignedHeaders=([^,]*), Signature=([0-9a-f]{64})$", authorization)
if not found:
    print("no SigV4 authorization: " + authorization)
    sys.exit(2)
access_key, _, region, service, signed, signature = found.groups()
names = signed.split(";")
request = AWSRequest(method=data["method"], url="http://" + headers["host"] + data["target"],
                     headers={name: headers[name] for name in names})
request.context["timestamp"] = headers["x-amz-date"]
signer = S3SigV4Auth(Credentials(access_key, data["secret"]), service, region)
canonical = signer.canonical_request(request)
expected = signer.signature(signer.string_to_sign(request, canonical), request)
print("match" if expected == signature else "mismatch " + expected)
