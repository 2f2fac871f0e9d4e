// The load plan and the llama.cpp model and context parameters derived from it.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/llama/load_plan.h"
#include "ggml-backend.h"

namespace ostrand {
namespace {

// Builds a BackendChoice with the given GPU flags and the thread pair {12, 6}; the context test
// reads 12 back as n_threads_batch and 6 as n_threads, so the order of the pair matters to those
// checks.
BackendChoice choice(bool gpu, bool gpu_present) {
  BackendChoice c;
  c.gpu = gpu;
  c.gpu_present = gpu_present;
  c.threads = {12, 6};
  return c;
}

// Starts from the GPU default plan, sets expertsOnCpu and replaces nGpuLayers, so model_params is
// expected to add the CPU buffer override for expert tensors.
LoadPlan experts_plan(std::uint32_t layers) {
  LoadPlan plan = default_load_plan(true);
  plan.expertsOnCpu = true;
  plan.nGpuLayers = layers;
  return plan;
}

// Pins each default field of the plan for both GPU and CPU, and checks that take_load_plan yields
// no plan for "headless".
TEST(LoadPlan, DefaultPlanAndEmptyTable) {
  const LoadPlan gpu = default_load_plan(true);
  EXPECT_EQ(gpu.nGpuLayers, 999u);
  EXPECT_EQ(default_load_plan(false).nGpuLayers, 0u);
  EXPECT_FALSE(gpu.expertsOnCpu);
  EXPECT_TRUE(gpu.mmap);
  EXPECT_FALSE(gpu.mlock);
  EXPECT_EQ(gpu.nCtx, 4096u);
  EXPECT_EQ(gpu.threads, 4);
  EXPECT_EQ(gpu.prefillUbatch, 512u);
  EXPECT_FALSE(gpu.streamingExperts);
  EXPECT_EQ(gpu.expected, (ExpectedSpeed{0.0, 0.0, "estimate"}));
  EXPECT_EQ(take_load_plan("headless"), std::nullopt);
}

TEST(LoadPlan, ModelParams) {
  // A CPU plan with mmap turned off, which model_params must turn into LLAMA_LOAD_MODE_NONE
  // instead of LLAMA_LOAD_MODE_MMAP.
  LoadPlan no_mmap = default_load_plan(false);
  no_mmap.mmap = false;
  // Each case gives the expected n_gpu_layers, whether devices must be an empty list, whether the
  // expert override must be present, and the load mode; 4,000,000,000 requested layers do not fit
  // an int32, so n_gpu_layers is capped at 2,147,483,647.
  const struct {
    const char* name;
    LoadPlan plan;
    BackendChoice choice;
    std::int32_t layers;
    bool empty_devices;
    bool experts_override;
    llama_load_mode mode;
  } cases[] = {
      {"gpu", default_load_plan(true), choice(true, true), 999, false, false,
       LLAMA_LOAD_MODE_MMAP},
      {"cpu on a gpu machine", default_load_plan(false), choice(false, true), 0, true, false,
       LLAMA_LOAD_MODE_MMAP},
      {"no gpu", default_load_plan(false), choice(false, false), 0, false, false,
       LLAMA_LOAD_MODE_MMAP},
      {"experts on cpu, gpu", experts_plan(20), choice(true, true), 20, false, true,
       LLAMA_LOAD_MODE_MMAP},
      {"experts on cpu, cpu", experts_plan(20), choice(false, true), 0, true, true,
       LLAMA_LOAD_MODE_MMAP},
      {"huge layer count is capped", experts_plan(4'000'000'000u), choice(true, true),
       2'147'483'647, false, true, LLAMA_LOAD_MODE_MMAP},
      {"no mmap", no_mmap, choice(false, false), 0, false, false, LLAMA_LOAD_MODE_NONE},
  };
  // Fields the plan does not set are compared against llama.cpp's own defaults.
  const llama_model_params defaults = llama_model_default_params();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const llama_model_params p = model_params(c.plan, c.choice);
    EXPECT_EQ(p.n_gpu_layers, c.layers);
    EXPECT_EQ(p.load_mode, c.mode);
    // A CPU choice on a machine that has a GPU yields a non-null device array whose first entry is
    // the null terminator, while a machine without a GPU leaves devices null.
    if (c.empty_devices) {
      ASSERT_NE(p.devices, nullptr);
      EXPECT_EQ(p.devices[0], nullptr);
    } else {
      EXPECT_EQ(p.devices, nullptr);
    }
    // The override array holds one entry sending expert feed-forward tensors to the CPU buffer
    // type, followed by an entry with a null pattern that ends the list.
    if (c.experts_override) {
      ASSERT_NE(p.tensor_buft_overrides, nullptr);
      EXPECT_STREQ(p.tensor_buft_overrides[0].pattern, "\\.ffn_(up|down|gate)_(ch|)exps");
      EXPECT_EQ(p.tensor_buft_overrides[0].buft, ggml_backend_cpu_buffer_type());
      EXPECT_EQ(p.tensor_buft_overrides[1].pattern, nullptr);
    } else {
      EXPECT_EQ(p.tensor_buft_overrides, nullptr);
    }
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.split_mode, defaults.split_mode);
    EXPECT_EQ(p.main_gpu, defaults.main_gpu);
    EXPECT_EQ(p.vocab_only, defaults.vocab_only);
  }
}

TEST(LoadPlan, ContextParams) {
  // Varies only nCtx and prefillUbatch on a CPU plan.
  const auto plan_with = [](std::uint32_t n_ctx, std::uint32_t ubatch) {
    LoadPlan plan = default_load_plan(false);
    plan.nCtx = n_ctx;
    plan.prefillUbatch = ubatch;
    return plan;
  };
  // By the table, n_ctx follows the smaller of the plan and the training window (4096 against 2048
  // gives 2048), but 8192 against 8192 still yields 4096; a ubatch of 0 becomes 1 and 1024 is cut
  // to 512; a training window of 0 or -5, or a plan nCtx of 0, yields no parameters.
  const struct {
    LoadPlan plan;
    std::int32_t n_ctx_train;
    std::optional<std::uint32_t> n_ctx;
    std::uint32_t n_ubatch;
  } cases[] = {
      {plan_with(4096, 512), 2048, 2048, 512},   {plan_with(4096, 512), 32768, 4096, 512},
      {plan_with(1000, 512), 32768, 1000, 512},  {plan_with(8192, 512), 8192, 4096, 512},
      {plan_with(4096, 0), 2048, 2048, 1},       {plan_with(4096, 1024), 2048, 2048, 512},
      {plan_with(4096, 512), 0, std::nullopt, 0}, {plan_with(0, 512), 2048, std::nullopt, 0},
      {plan_with(4096, 512), -5, std::nullopt, 0},
  };
  const llama_context_params defaults = llama_context_default_params();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plan.nCtx << " " << c.n_ctx_train << " "
                                    << c.plan.prefillUbatch);
    // choice(false, false) carries the thread pair 12 and 6, which the checks below expect as
    // batch and generation threads.
    const auto p = context_params(c.plan, choice(false, false), c.n_ctx_train);
    ASSERT_EQ(p.has_value(), c.n_ctx.has_value());
    if (!p) continue;
    EXPECT_EQ(p->n_ctx, *c.n_ctx);
    // n_batch stays 512 in every case, which is why a ubatch of 1024 cannot pass through
    // unchanged.
    EXPECT_EQ(p->n_batch, 512u);
    EXPECT_EQ(p->n_ubatch, c.n_ubatch);
    EXPECT_EQ(p->n_threads, 6);
    EXPECT_EQ(p->n_threads_batch, 12);
    EXPECT_EQ(p->n_seq_max, defaults.n_seq_max);
    EXPECT_EQ(p->flash_attn_type, defaults.flash_attn_type);
  }
}

TEST(LoadPlan, OffloadedLayers) {
  // Against a 32-layer model a request of 999 or 33 yields 33, one more than the model's layer
  // count, while 20 and 0 pass unchanged and no GPU yields 0.
  EXPECT_EQ(offloaded_layers(999, 32, true), 33u);
  EXPECT_EQ(offloaded_layers(20, 32, true), 20u);
  EXPECT_EQ(offloaded_layers(33, 32, true), 33u);
  EXPECT_EQ(offloaded_layers(0, 32, true), 0u);
  EXPECT_EQ(offloaded_layers(999, 32, false), 0u);
  // layers_to_offload gives the plan's layer count under a GPU choice and 0 under a CPU choice,
  // even for the GPU default plan.
  EXPECT_EQ(layers_to_offload(experts_plan(20), choice(true, true)), 20);
  EXPECT_EQ(layers_to_offload(default_load_plan(true), choice(false, true)), 0);
}

}  // namespace
}  // namespace ostrand
