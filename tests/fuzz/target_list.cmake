# One line per fuzz target: its name (entry tests/fuzz/<name>.cpp, seeds in
# tests/fuzz/corpus/<name>/, dictionary tests/fuzz/dictionaries/<name>.dict
# when there is one) and the code group it links.
corvelle_fuzz_target(key_name bindery)
corvelle_fuzz_target(bindings_file bindery)
corvelle_fuzz_target(farsight_settings farsight)
corvelle_fuzz_target(freshcoat_settings freshcoat)
corvelle_fuzz_target(import_walk freshcoat)
corvelle_fuzz_target(game_check checker)
