#pragma once
// File-name, path and text helpers, and text files (the third part of the Utils module).
