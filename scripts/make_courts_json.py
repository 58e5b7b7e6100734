#!/usr/bin/python3
"""Builds src/sync/data/courts.json, the embedded court directory, from the
public list of federal court sites (sudrf_websites.json and rf_region_codes.json
of dataout-org/sudrfparser, CC BY-SA 4.0).

    /usr/bin/python3 scripts/make_courts_json.py [SOURCE_DIR] [OUTPUT_DIR]

SOURCE_DIR defaults to ../shared/data/courts beside the repository, OUTPUT_DIR
to src/sync/data. Writes courts.json and SOURCE.md (the credit); the licence
text LICENSE-CC-BY-SA-4.0.txt is kept beside them.

Each record is {code, name, region, site, kind}:
- code: the court_id; name: court_name trimmed;
- region: the name of the federal subject the source lists the court under;
- kind "mos_gorsud" for the Moscow city court and the Moscow district courts
  (region 77, levels OS and RS), which the Moscow city courts portal serves;
  their site is the court's page on the portal. Every other court is "gas",
  with the scheme and host of its site.
Records are grouped by region (regions in alphabetical order), courts by name.
"""

import json
import sys
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_SOURCE = ROOT.parent / "shared" / "data" / "courts"
DEFAULT_OUTPUT = ROOT / "src" / "sync" / "data"

MOSCOW_REGION = "77"
MOSCOW_LEVELS = ("OS", "RS")
PORTAL = "https://mos-gorsud.ru"
# The city court's own page on the portal; the source gives only the bare host.
CITY_COURT_PAGE = "/mgs"

# The portal names a district court's page after its adjective, transliterated
# this way (х -> h, й -> j, as in /rs/hamovnicheskij).
TRANSLIT = {
    "а": "a", "б": "b", "в": "v", "г": "g", "д": "d", "е": "e", "ё": "yo",
    "ж": "zh", "з": "z", "и": "i", "й": "j", "к": "k", "л": "l", "м": "m",
    "н": "n", "о": "o", "п": "p", "р": "r", "с": "s", "т": "t", "у": "u",
    "ф": "f", "х": "h", "ц": "c", "ч": "ch", "ш": "sh", "щ": "shch", "ъ": "",
    "ы": "y", "ь": "", "э": "e", "ю": "yu", "я": "ya",
}

FIELDS = ("code", "name", "region", "site", "kind")

CREDIT = """\
# Court directory data

`courts.json` is the court directory compiled into the program. It is made by
`scripts/make_courts_json.py` from `sudrf_websites.json` and
`rf_region_codes.json` of the public repository dataout-org/sudrfparser
(folder `courts_info`; the web sites of the federal courts of general
jurisdiction, collected from the official portal of the federal court sites
on 18 November 2023).

The source data is licensed under the Creative Commons
Attribution-ShareAlike 4.0 International licence (CC BY-SA 4.0,
https://creativecommons.org/licenses/by-sa/4.0/). `courts.json` is an adapted
work of it and is distributed under the same licence; the licence text is in
`LICENSE-CC-BY-SA-4.0.txt` beside it.

Changes made to the source data:
- the records were reshaped into objects with the keys code, name, region,
  site and kind, and sorted by region name, then by court name;
- the region of each court is the name of the federal subject the source
  lists it under; names and regions lost surrounding blanks;
- site addresses were cut to scheme and host;
- the Moscow city court and the Moscow district courts are marked as served
  by the Moscow city courts portal, with their pages on that portal as the
  site; only the Khamovnichesky court's page is given by the source, the other
  district pages are named by transliterating the court's name, and the city
  court's page is the portal's /mgs.
"""


def translit(word):
    return "".join(TRANSLIT.get(ch, ch) for ch in word.lower())


def portal_page(court_id, name, website):
    if court_id[2:4] == "OS":
        return PORTAL + CITY_COURT_PAGE
    derived = PORTAL + "/rs/" + translit(name.split()[0])
    given = urllib.parse.urlsplit(website)
    if given.hostname == "mos-gorsud.ru" and given.path.strip("/"):
        page = PORTAL + "/" + given.path.strip("/")
        if page != derived:
            sys.exit(f"portal page of {court_id} is {page}, the naming rule gives {derived}")
        return page
    return derived


def host_site(website):
    parts = urllib.parse.urlsplit(website.strip())
    if not parts.scheme or not parts.netloc:
        return ""
    return f"{parts.scheme.lower()}://{parts.netloc.lower()}"


def record(region_code, region, court):
    code = court["court_id"].strip()
    name = court["court_name"].strip()
    website = court["court_website"].strip()
    if region_code == MOSCOW_REGION and code[2:4] in MOSCOW_LEVELS:
        site, kind = portal_page(code, name, website), "mos_gorsud"
    else:
        site, kind = host_site(website), "gas"
    return {"code": code, "name": name, "region": region, "site": site, "kind": kind}


def check(records):
    codes = set()
    for r in records:
        code = r["code"]
        if not (len(code) == 8 and code[:2].isdigit() and code[2:4].isascii() and code[2:4].isupper()
                and code[2:4].isalpha() and code[4:].isdigit()):
            sys.exit(f"bad court code {code!r}")
        if code in codes:
            sys.exit(f"duplicate court code {code}")
        codes.add(code)
        if not r["name"] or not r["region"]:
            sys.exit(f"court {code} lacks a name or region")


def build(source):
    sites = json.loads((source / "sudrf_websites.json").read_text(encoding="utf-8"))
    regions = json.loads((source / "rf_region_codes.json").read_text(encoding="utf-8"))
    records = []
    for region_code, courts in sites.items():
        region = regions[region_code].strip()
        records.extend(record(region_code, region, c) for c in courts)
    records.sort(key=lambda r: (r["region"], r["name"], r["code"]))
    check(records)
    return records


def write(records, output):
    output.mkdir(parents=True, exist_ok=True)
    lines = [json.dumps({k: r[k] for k in FIELDS}, ensure_ascii=False) for r in records]
    (output / "courts.json").write_text("[\n" + ",\n".join(lines) + "\n]\n", encoding="utf-8")
    (output / "SOURCE.md").write_text(CREDIT, encoding="utf-8")


def main(argv):
    source = Path(argv[1]) if len(argv) > 1 else DEFAULT_SOURCE
    output = Path(argv[2]) if len(argv) > 2 else DEFAULT_OUTPUT
    records = build(source)
    write(records, output)
    kinds = {}
    for r in records:
        kinds[r["kind"]] = kinds.get(r["kind"], 0) + 1
    print(f"{len(records)} courts: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))


if __name__ == "__main__":
    main(sys.argv)
