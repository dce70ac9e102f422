#!/usr/bin/env python3
"""Writes the seeds of the sender_reply, flags and listen_env fuzz targets into
fuzz/corpus/<target>/, one file per case, named by what it shows.

sender_reply: the peer's bytes, then the size of every read from the last to
the first, two bytes each (low, high; size - 1), as FuzzedDataProvider takes
them from the back of the input.
flags: the arguments, program path first, separated by NUL bytes.
listen_env: a byte that chooses which variables are set and the process id
(see fuzz/listen_env_fuzzer.cc), then LISTEN_PID, a NUL byte, LISTEN_FDS.
"""
import gzip
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SUCCESS = b'{"code":"success","message":"Message has been received successfully!"}'


def reply(status, body=b"", headers=b""):
    return b"HTTP/1.1 " + status + b"\r\n" + headers + b"Content-Length: %d\r\n\r\n" % len(body) + body


def chunked(chunks, headers=b"", trailer=b""):
    out = b"HTTP/1.1 200 OK\r\n" + headers + b"Transfer-Encoding: chunked\r\n\r\n"
    for chunk in chunks:
        out += b"%x\r\n" % len(chunk) + chunk + b"\r\n"
    return out + b"0\r\n" + trailer + b"\r\n"


def zipped(text):
    return gzip.compress(text, mtime=0)


def seed(pieces):
    """The peer's bytes in the given reads: a list of byte strings."""
    sizes = []
    for piece in pieces:
        for at in range(0, len(piece), 4096):
            sizes.append(len(piece[at:at + 4096]))
    tail = b"".join(bytes([(n - 1) & 0xFF, (n - 1) >> 8]) for n in reversed(sizes))
    return b"".join(pieces) + tail


def bytewise(data):
    return [data[i:i + 1] for i in range(len(data))]


def sender_reply_seeds():
    two = zipped(b'{"code":"success",') + zipped(b'"message":"two"}')
    redirect = reply(b"302 Found", headers=b"Location: /next?x=1\r\n")
    return {
        "success": seed([reply(b"200 OK", SUCCESS, b"Content-Type: application/json\r\n")]),
        "success-one-byte-reads": seed(bytewise(reply(b"200 OK", SUCCESS))),
        "404-plain-text": seed([reply(b"404 Not Found", b"404 page not found\n", b"Content-Type: text/plain\r\n")]),
        "500-with-code-success": seed([reply(b"500 Internal Server Error", b'{"code":"success","message":"m"}')]),
        "keys-in-upper-case": seed([reply(b"200 OK", b'{"CODE":"success","MESSAGE":"ok"}')]),
        "204-without-length": seed([b"HTTP/1.1 204 No Content\r\n\r\n"]),
        "101-switching": seed([b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"]),
        "body-up-to-the-close": seed([b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", SUCCESS]),
        "body-shorter-than-its-length": seed([b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":"]),
        "length-of-2-to-the-62": seed([b"HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n{\"code\":"]),
        "two-lengths": seed([b"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\n{}"]),
        "chunked": seed([chunked([SUCCESS[:5], SUCCESS[5:]])]),
        "chunked-one-byte-reads": seed(bytewise(chunked([SUCCESS[:9], SUCCESS[9:]]))),
        "chunked-with-extension-and-trailer": seed(
            [chunked([b"{}"], trailer=b"X-Check: 1\r\n").replace(b"2\r\n{}", b"2;name=value\r\n{}")]),
        "chunked-last-chunk-split": seed(
            [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", b"\r", b"\n"]),
        "chunked-bad-size": seed([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"]),
        "gzip": seed([reply(b"200 OK", zipped(b'{"code":"success","message":"zipped"}'), b"Content-Encoding: gzip\r\n")]),
        "gzip-two-members-chunked": seed([chunked([two[:7], two[7:30], two[30:]], b"Content-Encoding: gzip\r\n")]),
        "gzip-of-zeros": seed([reply(b"200 OK", zipped(bytes(200000)), b"Content-Encoding: gzip\r\n")]),
        "gzip-broken": seed([reply(b"200 OK", SUCCESS, b"Content-Encoding: gzip\r\n")]),
        "gzip-cut-short": seed([reply(b"200 OK", zipped(SUCCESS)[:-6], b"Content-Encoding: gzip\r\n")]),
        "empty-gzip-body": seed([reply(b"200 OK", b"", b"Content-Encoding: gzip\r\n")]),
        "interim-100-first": seed([b"HTTP/1.1 100 Continue\r\n\r\n", reply(b"200 OK", SUCCESS)]),
        "interim-103-with-headers": seed(
            [b"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" + reply(b"200 OK", SUCCESS)]),
        "redirect-302-then-success": seed([redirect, reply(b"200 OK", SUCCESS)]),
        "redirect-307-308-then-success": seed([
            reply(b"307 Temporary Redirect", headers=b"Location: ../a/./b\r\n"),
            reply(b"308 Permanent Redirect", headers=b"Location: http://127.0.0.1:6969/abs#frag\r\n"),
            reply(b"200 OK", SUCCESS)]),
        "redirect-to-https": seed([reply(b"302 Found", headers=b"Location: https://localhost/msg\r\n")]),
        "redirect-without-location": seed([reply(b"301 Moved Permanently")]),
        "307-without-location-is-final": seed([reply(b"307 Temporary Redirect", b'{"code":"x","message":"m"}')]),
        "redirects-until-the-limit": seed([reply(b"303 See Other", headers=b"Location: /hop\r\n")] * 10),
        "location-that-is-no-url": seed([reply(b"307 Temporary Redirect", headers=b"Location: http://:1/\r\n")]),
        "not-http": seed([b"hello, this is no HTTP\r\n\r\n"]),
        "head-cut-short": seed([b"HTTP/1.1 200 OK\r\nContent-Len"]),
        "closed-without-reply": b"",
    }


def flags_seeds():
    def args(*items):
        return b"\0".join(item.encode() if isinstance(item, str) else item for item in items)

    return {
        "message": args("vorn", "--msg", "hello"),
        "message-attached": args("vorn", "-msg=a=b"),
        "username-server-message": args("vorn", "--username", "jorv", "--server", "--msg", "hello"),
        "server-false-left-over": args("vorn", "--server", "false"),
        "server-equals-false": args("vorn", "--server=false"),
        "bad-boolean": args("vorn", "--server=yes"),
        "bad-boolean-empty": args("vorn", "--server="),
        "bad-boolean-escapes": args("vorn", b"--server=q\"b\\t\tn\n\x7f\xff\xe2\x80\x8b\xf4\x8f\xbf\xbf"),
        "help": args("vorn", "-h"),
        "help-with-value": args("vorn", "--help=x"),
        "three-dashes": args("vorn", "---server"),
        "equals-after-dashes": args("vorn", "-=x"),
        "undefined": args("vorn", "--Server"),
        "missing-value": args("vorn", "--msg"),
        "message-of-dashes": args("vorn", "--msg", "--server"),
        "non-option-ends-parsing": args("vorn", "hello", "--msg", "hi"),
        "double-dash-ends-parsing": args("vorn", "--msg", "hi", "--", "--server"),
        "lone-dash": args("vorn", "-", "--msg", "hi"),
        "empty-argument": args("vorn", "", "-h"),
        "relative-program": args("./vorn", "--help"),
        "no-program": b"",
    }


def listen_env_seeds():
    pid_set, fds_set = 1, 2
    named, one_more, one_less, largest = 0 << 2, 1 << 2, 2 << 2, 3 << 2

    def env(choice, pid=b"", fds=b""):
        return bytes([choice]) + pid + b"\0" + fds

    both = pid_set | fds_set
    return {
        "nothing-set": b"\0",
        "only-listen-fds": env(fds_set, fds=b"1"),
        "for-this-process": env(both | named, b"4242", b"1"),
        "leading-zeros": env(both | named, b"0004242", b"01"),
        "eighteen-digits": env(both | named, b"000000000000004242", b"000000000000000001"),
        "nineteen-digits-pid": env(both | named, b"0000000000000004242", b"1"),
        "nineteen-digits-fds": env(both | named, b"4242", b"0000000000000000001"),
        "largest-pid": env(both | largest, b"2147483647", b"1"),
        "beyond-pid-range": env(both | named, b"2147483648", b"1"),
        "another-process": env(both | one_more, b"4242", b"1"),
        "another-process-wrong-fds": env(both | one_less, b"4242", b"two"),
        "pid-zero": env(both, b"00", b"1"),
        "pid-empty": env(both, b"", b"1"),
        "pid-signed": env(both, b"+4242", b"1"),
        "pid-negative": env(both, b"-4242", b"1"),
        "pid-blank-after": env(both, b"4242 ", b"1"),
        "pid-newline": env(both, b"42\n42", b"1"),
        "fds-unset": env(pid_set | named, b"4242"),
        "fds-empty": env(both | named, b"4242", b""),
        "fds-signed": env(both | named, b"4242", b"+1"),
        "fds-blank-before": env(both | named, b"4242", b" 1"),
        "fds-two": env(both | named, b"4242", b"2"),
        "fds-zero": env(both | named, b"4242", b"0"),
        "fds-bytes": env(both | named, b"4242", b"1\xff\x7f\""),
    }


for target, seeds in (("sender_reply", sender_reply_seeds()), ("flags", flags_seeds()),
                      ("listen_env", listen_env_seeds())):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
