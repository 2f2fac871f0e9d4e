# The one llama.cpp this project builds against: the source that node-llama-cpp carries.
NODE_LLAMA_CPP_VERSION=3.21.1
NODE_LLAMA_CPP_TGZ_SHA256=7a231d6bafa14142a1cbed9893d4ec5bc6041b2a5f5939a623accaab4203c11f
LLAMA_COMMIT=80fb11ac73e66d89eae2c6a91d8a77428fa733ed
