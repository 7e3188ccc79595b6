# Sourced by the end-to-end scripts. log_is_text FILE: fails (status 1, with the reason on stderr)
# when a server log holds a NUL byte or bytes that are not UTF-8; a log line carries only what
# was written into it, as text.
log_is_text() {
  if [ "$(tr -d '\000' < "$1" | wc -c)" -ne "$(wc -c < "$1")" ]; then
    echo "server log $1 holds a NUL byte" >&2
    return 1
  fi
  if ! iconv -f UTF-8 -t UTF-8 "$1" > /dev/null 2>&1; then
    echo "server log $1 holds bytes that are not UTF-8" >&2
    return 1
  fi
}
