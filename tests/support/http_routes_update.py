"""Extra routes of the test HTTP server for the catalogue update and the banner.

Loaded by http_fixture.py (register(routes)). Settings come from --extra KEY=VALUE:

    update_answer=FILE   bytes answered to POST /update.php (default: an empty body)
    update_status=N      status of that answer (default 200)
    update_key=TEXT      the request key; when set, the "velno=" field is deciphered
                         (AES-128-ECB, key filled with blanks to 16 bytes, upper-case hex)
    update_record=FILE   each POST appends one JSON line: {"body", "fields", "content_type"}
                         ("fields" is the deciphered text with blanks trimmed, or null)

The banner file and the change log are plain files of the served folder (for example
banner/eng/banner.ini and changelog.txt); ~status=N and the other path options apply to them.
"""

import json
import subprocess
import urllib.parse


def decipher(hex_text, key):
    """The program's string cipher, inverse direction, through openssl."""
    key_block = key.encode()[:16].ljust(16, b" ")
    data = bytes.fromhex(hex_text)
    out = subprocess.run(
        ["openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", key_block.hex()],
        input=data, capture_output=True, check=True).stdout
    return out.strip(b"".join(bytes([c]) for c in range(0x21))).decode("utf-8", "replace")


def post_update(req):
    srv = getattr(req, "fixture", None) or req.server
    extra = srv.extra
    body = req.body.decode("utf-8", "replace")
    form = urllib.parse.parse_qs(body, keep_blank_values=True)
    fields = None
    if extra.get("update_key") and form.get("velno"):
        try:
            fields = decipher(form["velno"][0], extra["update_key"])
        except (subprocess.CalledProcessError, ValueError):
            fields = None
    if extra.get("update_record"):
        with srv.lock:
            with open(extra["update_record"], "a") as f:
                f.write(json.dumps({"body": body, "fields": fields,
                                    "content_type": req.headers.get("Content-Type")}) + "\n")
    data = b""
    if extra.get("update_answer"):
        with open(extra["update_answer"], "rb") as f:
            data = f.read()
    req.reply(int(extra.get("update_status", "200")), data, {"Content-Type": "application/octet-stream"})


def register(routes):
    routes.add("POST", "/update.php", post_update)
