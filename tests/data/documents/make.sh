#!/usr/bin/env bash
# Makes the committed document fixtures from sample.md with pandoc (2.17). The fixed
# SOURCE_DATE_EPOCH (2021-03-09 10:05:00 UTC) is the creation date the tests expect.
set -euo pipefail
cd "$(dirname "$0")"
export SOURCE_DATE_EPOCH=1615284300
for f in docx odt pptx epub; do pandoc -s sample.md -o sample.$f; done
pandoc -s sample.md -t rtf -o sample.rtf
