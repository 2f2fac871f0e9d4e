// A full offload through ggml's Vulkan backend gives the scripted reply. Runs in a process
// of its own: the Vulkan device list is fixed when ggml first scans for devices. On machines
// without a GPU it uses Mesa's lavapipe (a CPU-type device that ggml skips unless it is made
// visible by number); skipped where no Vulkan device exists at all. Compiled shaders go to
// Mesa's cache, MESA_SHADER_CACHE_DIR when the environment names one (scripts/test.sh does, for
// both of its builds), so only the first run pays for compiling them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/llama/backend_choice.h"
#include "engine/llama/batch.h"
#include "engine/llama/load_plan.h"
#include "ggml-backend.h"
#include "llama.h"
#include "support/model_fixture.h"
#include "support/quiet_llama.h"
#include "support/temp_dir.h"

namespace ostrand {
namespace {

bool has_gpu_device() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

TEST(VulkanOffload, ScriptedModelRepliesTheSameWhenFullyOffloaded) {
  if (!std::getenv("GGML_VK_VISIBLE_DEVICES")) ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
  test::quiet_llama_logs();
  llama_backend_init();
  if (!has_gpu_device()) GTEST_SKIP() << "no Vulkan device";

  test::TempDir dir;
  auto file = test::write_scripted_model(dir / "hello.gguf", test::hello_world_spec());
  ASSERT_TRUE(file) << file.error();

  BackendChoice gpu;
  gpu.gpu = true;
  gpu.gpu_present = true;
  gpu.threads = batch_thread_counts();
  const LoadPlan plan = default_load_plan(true);
  llama_model* model = llama_model_load_from_file(file->path.c_str(), model_params(plan, gpu));
  ASSERT_NE(model, nullptr);
  auto cp = context_params(plan, gpu, model);
  ASSERT_TRUE(cp);
  llama_context* ctx = llama_init_from_model(model, *cp);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(offloaded_layers(plan, gpu, model), 2u);  // one block and the output layer

  std::vector<llama_token> reply;
  TokenBatch batch(1);
  llama_token token = 13;
  const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  for (int pos = 0; pos < 3; ++pos) {
    batch.clear();
    ASSERT_TRUE(batch.add(token, pos, 0, true));
    ASSERT_EQ(llama_decode(ctx, batch.get()), 0);
    const float* logits = llama_get_logits_ith(ctx, -1);
    int best = 0;
    for (int v = 1; v < n_vocab; ++v) {
      if (logits[v] > logits[best]) best = v;
    }
    token = best;
    reply.push_back(token);
  }
  EXPECT_EQ(reply, (std::vector<llama_token>{15043, 3186, 2}));
  llama_free(ctx);
  llama_model_free(model);

  // The benchmark's GPU run works on the same device.
  const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto bench = run_backend_benchmark(fd, 2, Backend::Gpu);
  ::close(fd);
  ASSERT_TRUE(bench) << bench.error();
  EXPECT_GT(bench->prefillMs, 0.0);
  llama_backend_free();
}

}  // namespace
}  // namespace ostrand
