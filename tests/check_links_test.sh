#!/usr/bin/env bash
# The link check itself: pages with links that hold pass, and each kind of broken link fails
# naming its page and line. Run by ctest as check_links_test.sh CHECKER.
set -uo pipefail
checker="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
readme_extra=""
# case NAME WANT(pass|fail) DOCS-PAGE-TEXT [LINE-NAMED]: docs/page.md holds the text, beside
# a README.md and a picture that it may link to.
case_() {
  local name="$1" want="$2" text="$3" named="${4:-}"
  local root="$scratch/$name"
  mkdir -p "$root/docs"
  printf '# Title\n\n## Getting started\n\nSee [the page](docs/page.md).\n%s' "$readme_extra" \
    >"$root/README.md"
  printf 'png' >"$root/docs/window.png"
  printf '%s\n' "$text" >"$root/docs/page.md"
  local out status
  out=$(bash "$checker" "$root" 2>&1)
  status=$?
  if [ "$want" = pass ] && [ $status -ne 0 ]; then
    echo "FAIL $name: refused links that hold:"
    echo "$out"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && [ $status -eq 0 ]; then
    echo "FAIL $name: passed a broken link"
    failures=$((failures + 1))
  elif [ -n "$named" ] && ! grep -qF "docs/page.md:$named:" <<<"$out"; then
    echo "FAIL $name: the broken link's page and line (docs/page.md:$named) not named:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

heading_page='# Page

## `--json` output, and more

## Same

## Same

## Ports: COM1 … COM4'

case_ holding pass "$heading_page

[home](../README.md), [start](../README.md#getting-started), [picture](window.png),
[json](#--json-output-and-more), [second](#same-1), [ports](#ports-com1--com4),
[folder](../docs), [site](https://example.com/nowhere#none)
\`[in a code span](missing.md)\`

\`\`\`
[in fenced code](missing.md)
\`\`\`"
case_ missing_file fail "$heading_page

text
[gone](gone.md)" 12
case_ missing_anchor fail "$heading_page

[json](#json-output-and-more)" 11
case_ anchor_in_other_page fail "[start](../README.md#started)" 1
case_ third_of_two_headings fail "$heading_page

[third](#same-2)" 11
case_ heading_only_in_code fail "\`\`\`
# not a heading
\`\`\`

[fenced](#not-a-heading)" 5
case_ anchor_into_a_picture fail "[picture](window.png#top)" 1
case_ second_link_on_a_line fail "# Page

[holds](#page) and [does not](#pages)" 3
# A broken link in the README itself is found too.
readme_extra="[lost](docs/lost.md)"
case_ missing_in_readme fail "# Page"
readme_extra=""

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
