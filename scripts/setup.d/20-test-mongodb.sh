#!/usr/bin/env bash
# The MongoDB-wire server of the tests and of a fresh local run: mongo-java-server from
# Maven Central, resolved into .cache/test-mongodb/ with its launcher compiled there.
# Safe to run again: does nothing when the class path and the launcher are up to date.
set -euo pipefail
cd "$(dirname "$0")/../.."

source_dir=tools/test_mongodb
cache=.cache/test-mongodb
classpath_file=$cache/classpath
classes=$cache/classes

need=()
command -v java >/dev/null 2>&1 || need+=(openjdk-17-jre-headless)
command -v javac >/dev/null 2>&1 || need+=(openjdk-17-jdk-headless)
command -v mvn >/dev/null 2>&1 || need+=(maven)
if ((${#need[@]})); then scripts/setup.d/apt-install "${need[@]}"; fi

mkdir -p "$cache"
if [ ! -s "$classpath_file" ] || [ "$source_dir/pom.xml" -nt "$classpath_file" ] \
   || ! tr ':' '\n' <"$classpath_file" | while read -r jar; do [ -f "$jar" ] || exit 1; done; then
  # Maven says what went wrong on standard output: shown only when it fails.
  if ! out=$(mvn -q -B -f "$source_dir/pom.xml" dependency:build-classpath \
               -Dmdep.outputFile="$PWD/$classpath_file.tmp" 2>&1); then
    printf '%s\n' "$out" >&2
    echo "scripts/setup: Maven could not fetch the MongoDB-wire test server from Maven Central (above)" >&2
    exit 1
  fi
  mv "$classpath_file.tmp" "$classpath_file"
fi

# The launcher and its backend (IndexedMemoryBackend and the classes beside it), with their test.
stale=0
[ -f "$classes/TestMongoServer.class" ] && [ ! "$classpath_file" -nt "$classes/TestMongoServer.class" ] || stale=1
for source in "$source_dir"/*.java; do
  [ "$source" -nt "$classes/TestMongoServer.class" ] && stale=1
done
if ((stale)); then
  rm -rf "$classes"
  mkdir -p "$classes"
  javac -nowarn -d "$classes" -cp "$(cat "$classpath_file")" "$source_dir"/*.java
fi
