"""Writes the first bytes a TLS client sends, a ClientHello made by Python's
ssl module (OpenSSL), as a C++ array for the tests:

    python3 client_hello.py OUTPUT

OUTPUT gets `inline constexpr unsigned char kClientHello[] = {...};`.
"""

import ssl
import sys


def client_hello():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing, server_hostname="varnel.lan")
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass  # the hello is out; the client now waits for the server's answer
    return outgoing.read()


def main():
    hello = client_hello()
    rows = [", ".join("0x%02x" % b for b in hello[i:i + 12]) for i in range(0, len(hello), 12)]
    with open(sys.argv[1], "w") as out:
        out.write("// Made by tests/client_hello.py.\n")
        out.write("inline constexpr unsigned char kClientHello[] = {\n    ")
        out.write(",\n    ".join(rows))
        out.write("};\n")


if __name__ == "__main__":
    main()
