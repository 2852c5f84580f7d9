// Critical sections and file attributes (test-bed declarations, included by windows_standin.h).
#pragma once
