// Shapes tool values into ToolResults.
