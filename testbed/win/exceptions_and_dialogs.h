// Top-level exception filters and message boxes (test-bed declarations, included by windows_standin.h).
#pragma once
