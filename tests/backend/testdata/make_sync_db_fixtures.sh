#!/bin/sh
# Rebuilds the stored sync state databases of older layouts from their SQL text. The .db files are
# committed, so the tests need no sqlite3 shell; run this only after changing a .sql file.
set -eu
cd "$(dirname "$0")"
for sql in sync_state_*.sql; do
  db="${sql%.sql}.db"
  rm -f "$db"
  sqlite3 "$db" < "$sql"
done
