#!/usr/bin/python3
"""Opens a shared case's record data with the organisation key of a team-key copy.

  case_opener.py COPY_FILE ORG_ID DATA_FILE

COPY_FILE holds the text of a database's team_keys copy, DATA_FILE a record's data
({"e2e": sealed item}). Prints the plain text. The opening is the independent one of
tests/fixtures/e2e/vectors.py (pure Python HChaCha20, OpenSSL's ChaCha20-Poly1305).
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "e2e"))
import vectors  # noqa: E402


def main(copy_file, org_id, data_file):
    with open(copy_file, encoding="utf-8") as f:
        copy = json.load(f)
    with open(data_file, encoding="utf-8") as f:
        data = json.load(f)
    if list(data.keys()) != ["e2e"]:
        sys.exit("record data holds more than the sealed text: %r" % list(data.keys()))
    sealed = data["e2e"]
    scope = "org:" + org_id
    version = sealed.split(".")[1]
    key = vectors.unb64(copy["scopes"][scope][version])
    plain = vectors.open_item(key, scope, "dumvel.case", sealed)
    sys.stdout.write(plain.decode("utf-8") + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
