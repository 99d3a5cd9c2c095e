# Sourced by the build scripts from the clone's root. Compiles through ccache (scripts/deps.sh
# installs it) with paths taken relative to the clone, so that a second build, also one from
# another clone on the same machine, reuses the compiler's work. Sets `cache` to the CMake
# options that turn it on.
cache=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
