#!/usr/bin/env bash
# Checks every relative link in README.md and docs/*.md: the file or folder it names must be
# there, and a #anchor must be a heading of the page it points into (as GitHub names headings:
# lower case, punctuation dropped, blanks as '-', a repeated heading with -1, -2, …). Links to
# other sites are left alone. Fails naming each broken link with its file and line.
#
#   scripts/check-links.sh [ROOT]     ROOT: the clone's root (default: this script's clone)
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

pages=(README.md)
for page in docs/*.md; do
  [ -e "$page" ] && pages+=("$page")
done

# The anchors of a page, one a line. Fenced code is no heading.
anchors() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    /^#+[ \t]/ && match($0, /^#+/) && RLENGTH <= 6 {
      text = $0
      sub(/^#+[ \t]+/, "", text)
      sub(/[ \t]+#*[ \t]*$/, "", text)
      text = tolower(text)
      # General punctuation (dashes, quotes, the ellipsis) goes as ASCII punctuation does;
      # letters such as "ö" stay.
      gsub(/\342\200[\200-\277]|\342\201[\200-\257]/, "", text)
      slug = ""
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c ~ /[a-z0-9_-]/) slug = slug c
        else if (c == " ") slug = slug "-"
        else if (c > "\177") slug = slug c
      }
      if (slug in seen) { seen[slug]++; slug = slug "-" seen[slug] } else seen[slug] = 0
      print slug
    }' "$1"
}

# The links of a page: LINE TARGET, one a line; fenced code and `code spans` hold none.
links() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^) \t]+([ \t]+"[^"]*")?\)/)) {
        target = substr(line, RSTART + 2, RLENGTH - 3)
        sub(/[ \t].*/, "", target)
        print NR, target
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

broken=0
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while read -r line target; do
    case "$target" in
      http://* | https://* | mailto:*) continue ;;
    esac
    path="${target%%#*}"
    anchor=""
    [[ "$target" == *"#"* ]] && anchor="${target#*#}"
    if [ -z "$path" ]; then
      into="$page"
    else
      into="$dir/$path"
      if [ ! -e "$into" ]; then
        echo "$page:$line: broken link: $target ($into is not there)"
        broken=$((broken + 1))
        continue
      fi
    fi
    if [ -n "$anchor" ]; then
      # Not "anchors | grep -q": grep leaving early would fail the pipe under pipefail.
      if [[ "$into" != *.md ]] || ! grep -qxF -- "$anchor" <<<"$(anchors "$into")"; then
        echo "$page:$line: broken link: $target (no heading #$anchor in $into)"
        broken=$((broken + 1))
      fi
    fi
  done < <(links "$page")
done

if [ "$broken" -gt 0 ]; then
  echo "check-links: $broken broken links"
  exit 1
fi
echo "check-links: every link in ${#pages[@]} pages holds"
