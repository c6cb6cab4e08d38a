// Addresses the provider service knows: vendor API hosts (service profiles
// and preset endpoints), documentation pages shown as route sources, and the
// public capability catalogs. They are settings so that tests and
// deployments can point them elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvel::providers {

struct Settings {
  // Vendor API hosts (host names, compared without case).
  std::string openAIHost = "api.openai.com";
  std::string dashScopeHost = "dashscope.aliyuncs.com";
  std::string moonshotHost = "api.moonshot.cn";
  std::string openRouterHost = "openrouter.ai";
  std::string anthropicHost = "api.anthropic.com";
  std::string geminiHost = "generativelanguage.googleapis.com";
  std::string azureSuffix = ".openai.azure.com";

  // Documentation pages named by built-in routes.
  std::string openAILatestModelGuide = "https://platform.openai.com/docs/guides/latest-model";
  std::string azureReasoningGuide =
      "https://learn.microsoft.com/azure/ai-foundry/openai/how-to/reasoning";
  std::string openAIModelDocs = "https://platform.openai.com/docs/models/";  // + model name

  // Public capability catalogs: the models catalog file and the LiteLLM
  // table's mirrors in the order they are tried, and the LiteLLM project page.
  std::string modelsCatalogURL = "https://paxlore.norvel.app/api.json";
  std::vector<std::string> liteLLMURLs = {
      "https://cdn.norvel.app/litellm/main/model_prices_and_context_window.json",
      "https://raw.code.norvel.app/litellm/litellm/main/model_prices_and_context_window.json"};
  std::string liteLLMProjectURL = "https://code.norvel.app/litellm/litellm";
};

Settings CurrentSettings();
void SetSettings(Settings s);
// Counts the SetSettings calls: what was made from the settings holds while
// it stays the same.
uint64_t SettingsGeneration();

}  // namespace norvel::providers
