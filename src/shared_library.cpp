// The shared library is tovix_core linked whole; only the tovix_ functions are exported.
