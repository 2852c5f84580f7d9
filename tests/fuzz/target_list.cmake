# One line per fuzz target: its name (entry tests/fuzz/<name>.cpp, seeds in
# tests/fuzz/corpus/<name>/, dictionary tests/fuzz/dictionaries/<name>.dict
# when there is one) and the code group it links. The run script starts
# them in this order, several at once: the slowest first.
corvelle_fuzz_target(game_check checker)
corvelle_fuzz_target(version_answers freshcoat)
# Freshcoat finds RtlGetVersion through GetProcAddress, which the stand-in
# answers from the program's own dynamic symbols.
set_target_properties(${fuzz_prefix}_version_answers PROPERTIES ENABLE_EXPORTS ON)
corvelle_fuzz_target(bindings_file bindery)
corvelle_fuzz_target(freshcoat_settings freshcoat)
corvelle_fuzz_target(present_parameters freshcoat)
corvelle_fuzz_target(farsight_settings farsight)
corvelle_fuzz_target(raw_input freshcoat)
corvelle_fuzz_target(import_walk freshcoat)
corvelle_fuzz_target(key_name bindery)
