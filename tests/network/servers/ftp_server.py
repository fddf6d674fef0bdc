#!/usr/bin/python3
"""Local FTP server for the network library's tests: serves the folder given
with --root to the user "tester" (password "secret"), read and write.
Prints its port on the first line of standard output."""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from server_lifetime import announce, exit_with_parent



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    auth = DummyAuthorizer()
    auth.add_user("tester", "secret", args.root, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), handler)
    announce(server.address[1], args.port_file)
    exit_with_parent(args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
